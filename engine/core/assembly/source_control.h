#pragma once

// The assembly step of pull requests: the source-control service over the board's cache
// database. Engine-thread call.

#include <memory>

#include "engine/core/assembly/core.h"
#include "util/env.h"

namespace rovedizi::engine {

// Builds the service once; never fails. Needs `core->pull_requests`.
std::shared_ptr<source_control::SourceControl> build_source_control(const EngineCorePtr& core,
                                                                    const util::EnvLookup& env);

}  // namespace rovedizi::engine

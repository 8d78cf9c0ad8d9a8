#pragma once

// The one explicit list of agent families the engine's harness registry is built from, in
// registration order: the mock (built at once with its demo turn), then the nine families'
// seed descriptors. A family whose adapter is not built yet is listed from its descriptor and
// its factory fails with "harness binary not found: <Variant>".

#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "harness/registry/harness_registry.h"
#include "util/env.h"

namespace rovedizi::harness {

// The nine seed descriptors in order (claude-code first), with the families' install probes.
std::vector<HarnessDescriptor> seed_descriptors();

// The mock built on `executor` (its settings read from `env`), then the seed descriptors.
std::vector<RegistryFamily> engine_families(boost::asio::any_io_executor executor,
                                            util::EnvLookup env = util::process_env());

}  // namespace rovedizi::harness

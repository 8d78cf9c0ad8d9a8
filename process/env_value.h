#pragma once

// The one environment lookup the harness adds to util/env.h: a value that must be set and not
// empty, taken as raw bytes (paths and program overrides need not be UTF-8).

#include <optional>
#include <string>

#include "util/env.h"

namespace rovedizi::process {

// The value of `name` when it is set and not empty.
std::optional<std::string> env_nonempty(const util::EnvLookup& env, const std::string& name);

}  // namespace rovedizi::process

#pragma once

// The environment an update test hands to the code under test: a fixed table of variables.

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "util/env.h"

namespace rovedizi::update::testing {

// Looks names up in `vars`; a name not in it is unset.
inline util::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto found = vars.find(name);
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
}

}  // namespace rovedizi::update::testing

/*
 * Reads a variable through the given lookup, treating empty the same as unset.
 */
#include "harness/env_value.h"

namespace rovedizi::harness {

std::optional<std::string> env_nonempty(const util::EnvLookup& env, const std::string& name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace rovedizi::harness

/*
 * Looks a variable up through the caller's `env`, treating an empty value as unset.
 */
#include "process/env_value.h"

namespace rovedizi::process {

std::optional<std::string> env_nonempty(const util::EnvLookup& env, const std::string& name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace rovedizi::process

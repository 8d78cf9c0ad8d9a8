#pragma once

// The Antigravity home folder (GEMINI_HOME, else "~/.gemini") as its server resolves it: the
// family record's program home through `resolve_program_home`.
//
// Blocking (the working directory, the user database); thread-safe.

#include <expected>
#include <filesystem>

#include "harness/acp/traits.h"
#include "harness/program_home.h"

namespace rovedizi::harness::acp {

inline std::expected<std::filesystem::path, HarnessError> resolve_gemini_home(
    const util::EnvLookup& env = util::process_env()) {
  return resolve_program_home(antigravity_traits().home, env);
}

}  // namespace rovedizi::harness::acp

#pragma once

// The Antigravity home folder (GEMINI_HOME, else "~/.gemini"), which the Antigravity server,
// its sign-in, its discovery fingerprint and the skill scan all read. One resolver for all of
// them, so that every part agrees on the folder.
//
// Blocking (the working directory, the user database); thread-safe.

#include <expected>
#include <filesystem>

#include "harness/harness_error.h"
#include "util/env.h"

namespace rovedizi::harness {

// The absolute home: GEMINI_HOME ("~" and "~user" expanded through HOME and the user
// database), else "~/.gemini", joined onto HOME (itself taken from the working directory). A
// set but empty GEMINI_HOME, an unresolvable "~" or a result that is not absolute is a
// protocol error with its own text; an unreadable working directory is an I/O error.
std::expected<std::filesystem::path, HarnessError> resolve_gemini_home(
    const util::EnvLookup& env = util::process_env());

}  // namespace rovedizi::harness

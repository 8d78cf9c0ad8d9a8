#pragma once

// A program's own home folder as the program resolves it: the folder a variable names, with
// "~" and "~user" expanded, else the family's fallback (Antigravity's GEMINI_HOME, else
// "~/.gemini"), which the program, its sign-in, its discovery fingerprint and the skill scan
// all read. One resolver for all of them, so that every part agrees on the folder.
//
// Blocking (the working directory, the user database); thread-safe.

#include <expected>
#include <filesystem>

#include "harness/family_traits.h"
#include "harness/harness_error.h"
#include "util/env.h"

namespace rovedizi::harness {

// The absolute home: the variable's value ("~" and "~user" expanded through HOME and the user
// database), else the fallback, joined onto HOME (itself taken from the working directory). A
// set but empty variable, an unresolvable "~" or a result that is not absolute is a protocol
// error with its own text naming the variable; an unreadable working directory is an I/O
// error.
std::expected<std::filesystem::path, HarnessError> resolve_program_home(
    const ProgramHome& home, const util::EnvLookup& env = util::process_env());

}  // namespace rovedizi::harness

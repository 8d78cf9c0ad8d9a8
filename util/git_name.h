#pragma once

// Names from outside the engine (a branch, ref, base revision or pull-request selector that an
// RPC caller, a run request or automation settings gave) on their way into a git or gh
// argument list. A name that begins with "-" would be read as an option wherever the program
// still reads options (git passes a worktree's base on to its own `git branch` without "--",
// so "-m" there renames the checked-out branch), and a NUL byte would cut the argument short
// when the child is started. Every such name is checked here before it reaches the program;
// each fault has one fixed text. Pure and thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace rovedizi::util {

enum class GitNameFault {
  LeadingDash,  // begins with "-": an option to git or gh
  NulByte,      // holds a NUL byte: cut short in the child's argument list
};

// The fault of `name`, or none when it may be passed on as a name (git may still reject it).
std::optional<GitNameFault> git_name_fault(std::string_view name);

// The refusal of `name` for `action` ("switch to", "create a worktree from"):
//   Refusing to <action> "<name>": a ref name cannot begin with "-"
//   Refusing to <action> "<name>": a ref name cannot contain a NUL byte
// The name is shown as lossy UTF-8 with each NUL byte written as \0.
std::string git_name_refusal(std::string_view action, std::string_view name, GitNameFault fault);

// Both in one: the refusal text when `name` has a fault, else none.
std::optional<std::string> refuse_git_name(std::string_view action, std::string_view name);

// True for a full object id as git prints it: 40 (SHA-1) or 64 (SHA-256) hexadecimal digits.
bool is_git_object_id(std::string_view text);

}  // namespace rovedizi::util

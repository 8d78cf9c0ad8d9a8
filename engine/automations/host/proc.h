#pragma once

// The one runner of the automation code's short-lived tools (git, gh, sh for preflight
// scripts): the child leads its own process group, which is killed at the time limit, when the
// call gives up and once the child itself has exited, so no background process of a script
// outlives it or holds its pipes; every child is reaped. Failures are one sentence naming the
// label. Blocking: call on the pool.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rovedizi::automations::proc {

struct Command {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::vector<std::pair<std::string, std::string>> env;  // added to the engine's environment
};

// The standard output (at most 8 MiB, invalid UTF-8 replaced) or "<label> didn't start: ...",
// "<label> timed out after <s>s", "<label>: <last stderr line>", "<label> exited with ...".
std::expected<std::string, std::string> run_command(const Command& command,
                                                    std::chrono::nanoseconds limit,
                                                    const std::string& label);

// run_command with the program's name as the label.
std::expected<std::string, std::string> tool(const std::string& program,
                                             std::vector<std::string> args,
                                             std::optional<std::string> cwd,
                                             std::chrono::nanoseconds limit);

// tool for gh, with the guard's settings in its environment for the gits gh runs itself
// (process/git_guard.h).
std::expected<std::string, std::string> gh(std::vector<std::string> args,
                                           std::optional<std::string> cwd,
                                           std::chrono::nanoseconds limit);

// tool for git, with the settings that keep a repository's configuration from starting programs
// (process/git_guard.h).
std::expected<std::string, std::string> git(const std::string& program,
                                            std::vector<std::string> args,
                                            std::optional<std::string> cwd,
                                            std::chrono::nanoseconds limit);

}  // namespace rovedizi::automations::proc

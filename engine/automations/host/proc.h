#pragma once

// The one runner of the automation code's short-lived tools (git, gh, sh for preflight
// scripts): the child leads its own process group, which is killed at the time limit, when the
// call gives up and once the child itself has exited, so no background process of a script
// outlives it or holds its pipes; every child is reaped. A failure is a ToolRunError naming the
// label. Blocking: call on the pool.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace rovedizi::automations::proc {

// Why a tool gave no output: it did not start (the operating system's error), it ran past its
// time limit, waiting for it or reading its output failed (the operating system's error), it
// failed with a line on its standard error, or it failed without one (its wait status).
struct ToolRunError {
  enum class Case { NotStarted, TimedOut, Failed, Said, Exited };
  Case which;
  std::string label;
  std::error_code os;             // NotStarted, Failed
  std::chrono::seconds limit{0};  // TimedOut
  std::string line;               // Said: the last line of its standard error
  int status = 0;                 // Exited: the wait status

  static ToolRunError not_started(std::string label, std::error_code os) {
    return {Case::NotStarted, std::move(label), os, {}, {}, 0};
  }
  static ToolRunError timed_out(std::string label, std::chrono::seconds limit) {
    return {Case::TimedOut, std::move(label), {}, limit, {}, 0};
  }
  static ToolRunError failed(std::string label, std::error_code os) {
    return {Case::Failed, std::move(label), os, {}, {}, 0};
  }
  static ToolRunError said(std::string label, std::string line) {
    return {Case::Said, std::move(label), {}, {}, std::move(line), 0};
  }
  static ToolRunError exited(std::string label, int status) {
    return {Case::Exited, std::move(label), {}, {}, {}, status};
  }
};

// "<label> didn't start: ...", "<label> timed out after <s>s", "<label> failed: ...",
// "<label>: <last stderr line>",
// "<label> exited with exit status: <n>" (or "signal: <n> (SIG<name>)").
std::string to_string(const ToolRunError& error);

struct Command {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::vector<std::pair<std::string, std::string>> env;  // added to the engine's environment
};

// The standard output (at most 8 MiB, invalid UTF-8 replaced), or why there is none.
std::expected<std::string, ToolRunError> run_command(const Command& command,
                                                     std::chrono::nanoseconds limit,
                                                     const std::string& label);

// run_command with the program's name as the label.
std::expected<std::string, ToolRunError> tool(const std::string& program,
                                              std::vector<std::string> args,
                                              std::optional<std::string> cwd,
                                              std::chrono::nanoseconds limit);

// tool for gh, with the guard's settings in its environment for the gits gh runs itself
// (process/git_guard.h).
std::expected<std::string, ToolRunError> gh(std::vector<std::string> args,
                                            std::optional<std::string> cwd,
                                            std::chrono::nanoseconds limit);

// tool for git, with the settings that keep a repository's configuration from starting programs
// (process/git_guard.h).
std::expected<std::string, ToolRunError> git(const std::string& program,
                                             std::vector<std::string> args,
                                             std::optional<std::string> cwd,
                                             std::chrono::nanoseconds limit);

}  // namespace rovedizi::automations::proc

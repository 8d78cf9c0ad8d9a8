/*
 * Runs a program to its end within a time limit and gives back its standard output or a
 * ToolRunError. The gh and git wrappers first ask the git guard for settings, then go through
 * run_command as tool does. There the child is started in its own process group, waited for,
 * reaped, and given a short time for its readers to finish before its status decides the result.
 * Errors carry raw facts such as the wait status, and to_string puts them into words only when
 * asked.
 */
#include "engine/automations/host/proc.h"

#include <string.h>
#include <sys/wait.h>

#include "process/blocking_child.h"
#include "process/child_env.h"
#include "process/git_guard.h"
#include "util/utf8.h"

namespace rovedizi::automations::proc {

namespace {

constexpr std::size_t kMaxOutput = 8 * 1024 * 1024;

// Takes a wait status, not an exit code. On Linux 256 reads "exit status: 1", 9 reads "signal: 9
// (SIGKILL)", and 139, which is signal 11 plus the core flag 128, reads "signal: 11 (SIGSEGV)
// (core dumped)".
std::string exit_wording(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    // Gives the name without its SIG prefix, or null for a number it does not know; the text then
    // has the number alone.
    const char* name = sigabbrev_np(sig);
    std::string text = "signal: " + std::to_string(sig);
    if (name) text += " (SIG" + std::string(name) + ")";
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "exit status: unknown";
}

// Trims first, so a newline at the end does not make the last line empty: "hint\nfatal: x\n" gives
// "fatal: x". Blank text gives an empty string, which run_command takes as the tool having said
// nothing.
std::string last_line(std::string_view text) {
  text = util::trim(text);
  auto at = text.rfind('\n');
  std::string_view line = at == std::string_view::npos ? text : text.substr(at + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

std::string to_string(const ToolRunError& error) {
  using Case = ToolRunError::Case;
  switch (error.which) {
    case Case::NotStarted:
      return error.label + " didn't start: " + error.os.message();
    case Case::TimedOut:
      return error.label + " timed out after " + std::to_string(error.limit.count()) + "s";
    case Case::Failed:
      return error.label + " failed: " + error.os.message();
    case Case::Said:
      return error.label + ": " + error.line;
    // Leaves the switch for the return below it, which words the wait status.
    case Case::Exited:
      break;
  }
  return error.label + " exited with " + exit_wording(error.status);
}

std::expected<std::string, ToolRunError> run_command(const Command& command,
                                                     std::chrono::nanoseconds limit,
                                                     const std::string& label) {
  process::ChildCommand child_command(command.program);
  child_command.args = command.args;
  child_command.cwd = command.cwd;
  // A tool that asks for input must not wait on the engine's own standard input.
  child_command.stdin_mode = process::Stdio::Null;
  // kill_group below needs this: it reaches the processes the tool has started as well as the tool
  // itself.
  child_command.new_process_group = true;
  for (const auto& [name, value] : command.env) child_command.set_env(name, value);
  process::child_path(child_command, std::nullopt);
  process::BlockingChildOptions options;
  options.max_output = kMaxOutput;
  // Past the cap the rest is read and dropped, so a child with more to say still ends.
  options.drain_past_cap = true;
  options.reader_name = "automation-run";
  options.ends_at_stop = true;
  auto child = process::BlockingChild::start(std::move(child_command), options);
  if (!child) return std::unexpected(ToolRunError::not_started(label, child.error()));
  // The limit counts from here, once the child has started.
  auto deadline = process::BlockingChild::Clock::now() + limit;
  auto exited = child->wait_exit(deadline);
  // No exit by the deadline. The group is killed before the reap, which would otherwise have a
  // live child to wait for. The limit in the error is cut to whole seconds, so 1500 ms reads as
  // 1s.
  if (!exited) {
    child->kill_group();
    child->reap();
    return std::unexpected(
        ToolRunError::timed_out(label, std::chrono::duration_cast<std::chrono::seconds>(limit)));
  }
  // Reaping kills what is left of the group, so the readers end with the child.
  child->reap();
  // The readers get two seconds of their own, since a child that ended just before its deadline
  // has almost nothing left of the limit.
  child->wait_output(process::BlockingChild::Clock::now() + std::chrono::seconds(2));
  // A status someone else took is unknown, not a success; nor is output a reader lost.
  const auto outcome = child->outcome();
  if (!outcome) return std::unexpected(ToolRunError::failed(label, outcome.error()));
  const int status = *outcome;
  // Only exit code 0 yields output; what a successful tool wrote to standard error is dropped.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    return util::utf8_lossy(child->output(process::BlockingChild::Stream::Stdout));
  // A failed tool is described by its last line on standard error, and by its wait status only
  // when that line is empty.
  std::string line =
      last_line(util::utf8_lossy(child->output(process::BlockingChild::Stream::Stderr)));
  if (!line.empty()) return std::unexpected(ToolRunError::said(label, std::move(line)));
  return std::unexpected(ToolRunError::exited(label, status));
}

std::expected<std::string, ToolRunError> tool(const std::string& program,
                                              std::vector<std::string> args,
                                              std::optional<std::string> cwd,
                                              std::chrono::nanoseconds limit) {
  Command command{program, std::move(args), std::move(cwd), {}};
  return run_command(command, limit, program);
}

std::expected<std::string, ToolRunError> gh(std::vector<std::string> args,
                                            std::optional<std::string> cwd,
                                            std::chrono::nanoseconds limit) {
  // The probe is never started; it only describes the call to the guard. The folder is copied here
  // because the command below still needs it.
  process::ChildCommand probe("gh");
  probe.cwd = cwd;
  auto guard = process::guarded_git_env(probe);
  if (!guard) return std::unexpected(ToolRunError::not_started("gh", guard.error()));
  Command command{"gh", std::move(args), std::move(cwd), std::move(*guard)};
  return run_command(command, limit, "gh");
}

std::expected<std::string, ToolRunError> git(const std::string& program,
                                             std::vector<std::string> args,
                                             std::optional<std::string> cwd,
                                             std::chrono::nanoseconds limit) {
  process::ChildCommand probe(program);
  // The arguments can be moved away, because the command runs with the list the guard returns in
  // their place.
  probe.args = std::move(args);
  probe.cwd = cwd;
  auto guarded = process::guarded_git(probe);
  // A guard that fails keeps the tool from running at all, so this is reported as a tool that did
  // not start.
  if (!guarded) return std::unexpected(ToolRunError::not_started(program, guarded.error()));
  Command command{program, std::move(guarded->args), std::move(cwd), std::move(guarded->env)};
  return run_command(command, limit, program);
}

}  // namespace rovedizi::automations::proc

#include "engine/checkouts/source_control/runner.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "engine/checkouts/source_control/rules.h"
#include "process/blocking_child.h"
#include "process/child_env.h"
#include "process/git_guard.h"
#include "util/blocking.h"

namespace rovedizi::source_control {

namespace fs = std::filesystem;
using Clock = process::BlockingChild::Clock;

namespace {

// How long output may still arrive once the child's group is gone.
constexpr auto kOutputGrace = std::chrono::seconds(2);

bool is_executable_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// `program` on the child's PATH (the engine's own when the command sets none).
std::optional<std::string> find_on_path(const process::ChildCommand& command) {
  if (command.program.find('/') != std::string::npos) return command.program;
  std::optional<std::string> path;
  if (const auto* change = command.env_change("PATH"); change && *change) {
    path = **change;
  } else if (const char* own = std::getenv("PATH")) {
    path = own;
  }
  for (auto entry : process::split_path_list(path)) {
    if (entry.empty()) continue;
    fs::path candidate = fs::path(std::string(entry)) / command.program;
    if (is_executable_file(candidate)) return candidate.string();
  }
  return std::nullopt;
}

RunResult run_blocking(const CommandSpec& spec) {
  process::ChildCommand command(spec.program);
  command.args = spec.args;
  if (spec.cwd) command.cwd = spec.cwd->string();
  command.stdin_mode = spec.stdin_bytes ? process::Stdio::Pipe : process::Stdio::Null;
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Pipe;
  for (const auto& [name, value] : spec.env) command.set_env(name, value);
  if (spec.program == "gh") process::child_path(command, std::nullopt);
  auto program = find_on_path(command);
  if (!program) return std::unexpected(CommandRunError::NotFound);
  command.program = *program;
  if (spec.program == "gh") {
    // gh runs git in the checkout itself: those gits get the engine's guard too.
    auto guard = process::guarded_git_env(command);
    if (!guard) return std::unexpected(CommandRunError::Other);
    for (auto& [name, value] : *guard) command.set_env(name, std::move(value));
  } else if (spec.program == "git") {
    auto guarded = process::guarded_git(command);
    if (!guarded) return std::unexpected(CommandRunError::Other);
    command.args = std::move(guarded->args);
    for (auto& [name, value] : guarded->env) command.set_env(name, std::move(value));
  }
  const auto deadline = Clock::now() + spec.timeout;
  // Output past the cap is read and dropped, so the child runs to its own end and its exit
  // status stays its own verdict.
  process::BlockingChildOptions options;
  options.max_output = spec.max_output;
  options.drain_past_cap = true;
  options.reader_name = "gh-read";
  options.ends_at_stop = true;
  auto child = process::BlockingChild::start(std::move(command), options);
  if (!child) {
    return std::unexpected(child.error() == std::errc::no_such_file_or_directory
                               ? CommandRunError::NotFound
                               : CommandRunError::Other);
  }
  // The input is written under the run's deadline too: a child that never reads it must not
  // hold the run past its time limit.
  if (spec.stdin_bytes) {
    (void)child->write_stdin(*spec.stdin_bytes, deadline);
    child->close_stdin();
  }
  if (!child->wait_exit(deadline)) {
    child->kill_group();
    child->reap();
    return std::unexpected(CommandRunError::TimedOut);
  }
  child->reap();
  if (!child->wait_output(std::max(deadline, Clock::now() + kOutputGrace)) &&
      Clock::now() >= deadline)
    return std::unexpected(CommandRunError::TimedOut);
  // A status someone else took is unknown, not a success; nor is output a reader lost.
  const auto outcome = child->outcome();
  if (!outcome) return std::unexpected(CommandRunError::Other);
  const int status = *outcome;
  using Stream = process::BlockingChild::Stream;
  CommandOutput out;
  out.stdout_bytes = child->output(Stream::Stdout);
  out.stderr_bytes = child->output(Stream::Stderr);
  out.truncated = child->overflowed(Stream::Stdout);
  out.success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

class SystemRunner final : public CommandRunner {
 public:
  boost::asio::awaitable<RunResult> run(CommandSpec spec) override {
    auto job = [spec = std::move(spec)] { return run_blocking(spec); };
    co_return co_await util::run_blocking(job);
  }
};

}  // namespace

RunnerPtr system_runner() {
  return std::make_shared<SystemRunner>();
}

CommandSpec gh_command() {
  CommandSpec spec;
  spec.program = "gh";
  spec.env = {{"GH_PROMPT_DISABLED", "1"}, {"GH_HOST", std::string(kGithubHost)}};
  return spec;
}

GithubErrorKind run_error_kind(CommandRunError error) {
  switch (error) {
    case CommandRunError::NotFound:
      return GithubErrorKind::NotInstalled;
    case CommandRunError::TimedOut:
      return GithubErrorKind::TimedOut;
    case CommandRunError::Other:
      break;
  }
  return GithubErrorKind::RequestFailed;
}

std::optional<GithubErrorKind> failed_run_kind(const RunResult& result) {
  if (!result) return run_error_kind(result.error());
  if (!result->success) return classify_gh_failure(result->stderr_bytes);
  if (result->truncated) return GithubErrorKind::InvalidResponse;
  return std::nullopt;
}

}  // namespace rovedizi::source_control

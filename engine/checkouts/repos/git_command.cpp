#include "engine/checkouts/repos/git_command.h"

#include <chrono>
#include <cstddef>
#include <system_error>
#include <utility>

#include "engine/error/debug_text.h"
#include "process/blocking_child.h"
#include "process/child_command.h"
#include "process/git_guard.h"
#include "util/blocking.h"
#include "util/utf8.h"

namespace rovedizi::repos {
namespace fs = std::filesystem;

namespace {

// The most bytes kept of each output stream: far above any listing the engine asks for.
constexpr std::size_t kMaxGitOutput = std::size_t{1} << 30;
// How long output may still arrive once git and its process group are gone: only a process
// that left the group can hold a pipe then, and what it writes is not git's answer.
constexpr std::chrono::seconds kOutputGrace{2};

std::optional<GitRunFault> run_fault(const process::BlockingChild& child) {
  using Stream = process::BlockingChild::Stream;
  using Kind = GitRunFault::Kind;
  if (!child.piped(Stream::Stdout)) return GitRunFault{Kind::StdoutUnavailable, {}};
  if (auto error = child.read_error(Stream::Stdout)) return GitRunFault{Kind::ReadFailed, *error};
  if (auto error = child.wait_error()) return GitRunFault{Kind::WaitFailed, *error};
  if (auto error = child.read_error(Stream::Stderr)) return GitRunFault{Kind::WaitFailed, *error};
  return std::nullopt;
}

// How often a run that may be cancelled looks at its token while git runs.
constexpr std::chrono::milliseconds kCancelLook{20};

std::unexpected<std::error_code> cancelled() {
  return std::unexpected(std::make_error_code(std::errc::operation_canceled));
}

bool is_cancelled(const GitRunOptions& options) {
  return options.cancel && options.cancel->cancelled();
}

// Waits until git has exited (it stays unreaped); false when the options' token fired first.
bool wait_unless_cancelled(process::BlockingChild& child, const GitRunOptions& options) {
  if (!options.cancel) return true;
  using Clock = process::BlockingChild::Clock;
  while (!child.wait_exit(Clock::now() + kCancelLook)) {
    if (options.cancel->cancelled()) return false;
  }
  return true;
}

std::expected<GitExit, std::error_code> run_git_blocking(const std::vector<std::string>& args,
                                                         const std::optional<fs::path>& dir,
                                                         const GitRunOptions& options) {
  process::ChildCommand command("git");
  command.args = args;
  if (dir) command.cwd = dir->string();
  command.stdin_mode = options.input ? process::Stdio::Pipe : process::Stdio::Null;
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Pipe;
  for (const auto& [name, value] : options.env) {
    if (value) {
      command.set_env(name, *value);
    } else {
      command.remove_env(name);
    }
  }
  if (is_cancelled(options)) return cancelled();
  auto guarded = process::guarded_git(command);
  if (!guarded) return std::unexpected(guarded.error());
  command.args = std::move(guarded->args);
  for (auto& [name, value] : guarded->env) command.set_env(name, std::move(value));
  if (is_cancelled(options)) return cancelled();
  // The cap holds for both streams; git's complaints are far shorter than any cap asked for.
  auto child = process::BlockingChild::start(std::move(command), {options.max_stdout, "git-read"});
  if (!child) return std::unexpected(child.error());
  if (options.input) {
    if (options.cancel) {
      (void)child->write_stdin(*options.input, *options.cancel);
    } else {
      (void)child->write_stdin(*options.input);
    }
    child->close_stdin();
  }
  if (!wait_unless_cancelled(*child, options)) {
    child->kill_group();
    child->reap();
    return cancelled();
  }
  using Stream = process::BlockingChild::Stream;
  GitExit exit;
  // Waits for git, then kills what it left in its group (which would keep the pipes open).
  exit.raw_status = child->reap();
  child->wait_output(process::BlockingChild::Clock::now() + kOutputGrace);
  exit.out = child->output(Stream::Stdout);
  exit.err = child->output(Stream::Stderr);
  exit.fault = run_fault(*child);
  return exit;
}

boost::asio::awaitable<GitText> run_git_text(std::vector<std::string> args,
                                             std::optional<fs::path> dir, GitRunOptions options) {
  auto ran = co_await run_git_exit(args, dir, std::move(options));
  if (!ran)
    co_return std::unexpected(engine::EngineError::from(
        GitError::not_started(std::move(args), std::move(dir), ran.error())));
  if (!ran->success())
    co_return std::unexpected(
        engine::EngineError::from(GitError::failed(std::move(args), std::move(*ran))));
  co_return lossy_trimmed(ran->out);
}

}  // namespace

std::string GitRunFault::text() const {
  switch (kind) {
    case Kind::StdoutUnavailable:
      return "git stdout unavailable";
    case Kind::ReadFailed:
      return "git read failed: " + error.message();
    case Kind::WaitFailed:
      break;
  }
  return "git wait failed: " + error.message();
}

bool GitExit::success() const {
  return !fault && WIFEXITED(raw_status) && WEXITSTATUS(raw_status) == 0;
}

std::optional<int> GitExit::code() const {
  if (!WIFEXITED(raw_status)) return std::nullopt;
  return WEXITSTATUS(raw_status);
}

boost::asio::awaitable<std::expected<GitExit, std::error_code>> run_git_exit(
    std::vector<std::string> args, std::optional<fs::path> dir) {
  return run_git_exit(std::move(args), std::move(dir), GitRunOptions{});
}

boost::asio::awaitable<std::expected<GitExit, std::error_code>> run_git_exit(
    std::vector<std::string> args, std::optional<fs::path> dir, GitRunOptions options) {
  auto job = [args = std::move(args), dir = std::move(dir), options = std::move(options)] {
    return run_git_blocking(args, dir, options);
  };
  co_return co_await util::run_blocking(std::move(job));
}

boost::asio::awaitable<GitText> run_git(std::vector<std::string> args,
                                        std::optional<fs::path> dir) {
  return run_git_text(std::move(args), std::move(dir), GitRunOptions{});
}

boost::asio::awaitable<GitText> run_git(std::vector<std::string> args, std::optional<fs::path> dir,
                                        GitRunOptions options) {
  return run_git_text(std::move(args), std::move(dir), std::move(options));
}

std::string exit_status_text(const GitExit& exit) {
  if (auto code = exit.code()) return "exit status: " + std::to_string(*code);
  if (WIFSIGNALED(exit.raw_status)) return "signal: " + std::to_string(WTERMSIG(exit.raw_status));
  return "exit status: unknown";
}

GitError GitError::not_started(std::vector<std::string> args, std::optional<fs::path> dir,
                               std::error_code error) {
  GitError made;
  made.kind = Kind::NotStarted;
  made.args = std::move(args);
  made.dir = std::move(dir);
  made.start_error = error;
  return made;
}

GitError GitError::failed(std::vector<std::string> args, GitExit exit) {
  GitError made;
  made.kind = Kind::Failed;
  made.args = std::move(args);
  exit.out.clear();
  exit.out.shrink_to_fit();
  made.exit = std::move(exit);
  return made;
}

std::string to_string(const GitError& error) {
  if (error.kind == GitError::Kind::NotStarted) {
    std::string list = "[";
    for (std::size_t i = 0; i < error.args.size(); ++i) {
      if (i > 0) list += ", ";
      list += engine::debug_quoted(error.args[i]);
    }
    list += "]";
    std::string folder =
        error.dir ? "Some(" + engine::debug_quoted(util::utf8_lossy(error.dir->string())) + ")"
                  : "None";
    return "git " + list + " in " + folder + " failed to start: " + error.start_error.message();
  }
  if (error.exit.fault) return error.exit.fault->text();
  std::string err = lossy_trimmed(error.exit.err);
  if (!err.empty()) return "git: " + err;
  std::string first = error.args.empty() ? std::string("?") : error.args.front();
  return "git " + first + " failed (" + exit_status_text(error.exit) + ")";
}

std::string lossy_trimmed(std::string_view bytes) {
  return std::string(util::trim(util::utf8_lossy(bytes)));
}

}  // namespace rovedizi::repos

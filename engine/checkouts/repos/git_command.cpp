#include "engine/checkouts/repos/git_command.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <system_error>
#include <utility>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/error/debug_text.h"
#include "process/blocking_child.h"
#include "process/child_command.h"
#include "process/child_handle.h"
#include "process/git_guard.h"
#include "process/wait_status.h"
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
// How long git gets after SIGTERM (its own clean-up) before SIGKILL.
constexpr std::chrono::milliseconds kEndGrace{2000};
// The commands that reach other hosts, and so wait on them.
constexpr std::array<std::string_view, 5> kReachesOthers = {"clone", "fetch", "pull", "push",
                                                            "ls-remote"};

using Clock = process::BlockingChild::Clock;
using ChildPtr = std::shared_ptr<process::BlockingChild>;

std::unexpected<std::error_code> cancelled() {
  return std::unexpected(std::make_error_code(std::errc::operation_canceled));
}

std::optional<std::chrono::seconds> limit_of(const std::vector<std::string>& args,
                                             const GitRunOptions& options) {
  if (options.limit) return options.limit;
  const std::size_t at = process::subcommand_at(args);
  if (at < args.size() && std::ranges::find(kReachesOthers, args[at]) != kReachesOthers.end())
    return kNetworkLimit;
  return std::nullopt;
}

// Builds, guards and starts git, and writes its input; a git that does not read it is given up on
// at the run's deadline as at its cancel. Blocking.
std::expected<ChildPtr, std::error_code> start_git(const std::vector<std::string>& args,
                                                   const std::optional<fs::path>& dir,
                                                   const GitRunOptions& options,
                                                   const util::CancelToken& cancel,
                                                   std::optional<Clock::time_point> deadline) {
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
  if (cancel.cancelled()) return cancelled();
  auto guarded = process::guarded_git(command);
  if (!guarded) return std::unexpected(guarded.error());
  command.args = std::move(guarded->args);
  for (auto& [name, value] : guarded->env) command.set_env(name, std::move(value));
  if (cancel.cancelled()) return cancelled();
  process::BlockingChildOptions child_options{options.max_stdout, "git-read"};
  child_options.max_stderr = options.max_stderr;
  child_options.ends_at_stop = options.ends_at_stop;
  auto child = process::BlockingChild::start(std::move(command), child_options);
  if (!child) return std::unexpected(child.error());
  auto started = std::make_shared<process::BlockingChild>(std::move(*child));
  if (options.input) {
    if (deadline) {
      (void)started->write_stdin(*options.input, cancel, *deadline);
    } else {
      (void)started->write_stdin(*options.input, cancel);
    }
    started->close_stdin();
  }
  return started;
}

// How git's exit was awaited.
enum class GitWait { Exited, Cancelled, TimedOut };

// Waits on the calling executor until git has exited (it stays unreaped), `cancel` fires or
// `deadline` passes.
boost::asio::awaitable<GitWait> wait_for_git(pid_t pid, util::CancelToken cancel,
                                             bool looks_at_token,
                                             std::optional<Clock::time_point> deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    if (process::peek_exit(pid)) co_return GitWait::Exited;
    if (cancel.cancelled()) co_return GitWait::Cancelled;
    if (deadline && Clock::now() >= *deadline) co_return GitWait::TimedOut;
    boost::asio::steady_timer timer(executor);
    if (looks_at_token) {
      timer.expires_at(deadline ? std::min(*deadline, Clock::now() + kCancelLook)
                                : Clock::now() + kCancelLook);
    } else {
      timer.expires_at(deadline.value_or(Clock::time_point::max()));
    }
    auto exit = process::wait_until_exited(pid);
    auto tick = timer.async_wait(boost::asio::use_awaitable);
    co_await (std::move(exit) || std::move(tick));
  }
}

// Reaps git (killing what it left in its group, which would keep the pipes open) and reads
// what it gave. Blocking.
GitExit finish_git(process::BlockingChild& child) {
  using Stream = process::BlockingChild::Stream;
  GitExit exit;
  exit.raw_status = child.reap();
  child.wait_output(Clock::now() + kOutputGrace);
  exit.out = child.output(Stream::Stdout);
  exit.err = child.output(Stream::Stderr);
  exit.fault = run_fault(child);
  return exit;
}

// Ends git with its group from the pool, without waiting: the run's await was abandoned.
void end_in_background(ChildPtr child) {
  boost::asio::post(util::blocking_pool(), [child = std::move(child)] {
    child->end_group(kEndGrace);
    child->reap();
  });
}

// Awaits git's exit on the calling executor, ends it when the wait is cancelled or times out,
// and reaps it from the pool.
boost::asio::awaitable<std::expected<GitExit, std::error_code>> await_git(
    ChildPtr child, util::CancelToken cancel, bool looks_at_token,
    std::optional<std::chrono::seconds> limit, std::optional<Clock::time_point> deadline) {
  GitWait waited = GitWait::Cancelled;
  try {
    auto waiting = wait_for_git(child->pid(), cancel, looks_at_token, deadline);
    waited = co_await std::move(waiting);
  } catch (...) {
    // The awaiting coroutine was cancelled (Asio may report the aborts of both waits together):
    // nobody reads this git's answer any more.
    end_in_background(std::move(child));
    co_return cancelled();
  }
  if (waited == GitWait::Cancelled) {
    // A cancelled coroutine awaits nothing more: its git is ended without it.
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
      end_in_background(std::move(child));
      co_return cancelled();
    }
    auto ending = [child] {
      child->end_group(kEndGrace);
      child->reap();
    };
    co_await util::run_blocking(std::move(ending));
    co_return cancelled();
  }
  auto finishing = [child, waited, limit] {
    if (waited == GitWait::TimedOut) child->end_group(kEndGrace);
    GitExit exit = finish_git(*child);
    if (waited == GitWait::TimedOut)
      exit.fault = GitRunFault{GitRunFault::Kind::TimedOut,
                               std::make_error_code(std::errc::timed_out), *limit};
    return exit;
  };
  co_return co_await util::run_blocking(std::move(finishing));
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
    case Kind::TimedOut:
      return "git timed out after " + std::to_string(limit.count()) + "s";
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
  const auto limit = limit_of(args, options);
  // The limit counts from the start, the writing of git's input included.
  std::optional<Clock::time_point> deadline;
  if (limit) deadline = Clock::now() + *limit;
  const bool looks_at_token = options.cancel.has_value();
  // Cancelled by the caller's token, or when the awaiting coroutine is cancelled.
  const util::CancelToken cancel = options.cancel ? options.cancel->child() : util::CancelToken();
  auto state = co_await boost::asio::this_coro::cancellation_state;
  auto slot = state.slot();
  if (slot.is_connected())
    slot.assign([cancel](boost::asio::cancellation_type) { cancel.cancel(); });
  auto starting = [args = std::move(args), dir = std::move(dir), options = std::move(options),
                   cancel, deadline] { return start_git(args, dir, options, cancel, deadline); };
  auto started = co_await util::run_blocking(std::move(starting));
  if (slot.is_connected()) slot.clear();
  if (!started) co_return std::unexpected(started.error());
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    // Abandoned while git was starting: the next co_await would throw, and nobody reads the
    // answer of this git any more.
    end_in_background(std::move(*started));
    co_return cancelled();
  }
  auto awaiting = await_git(std::move(*started), cancel, looks_at_token, limit, deadline);
  co_return co_await std::move(awaiting);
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

#pragma once

// The git runner: every repository operation of the engine runs the `git` program through
// here. Each call starts one `git` child (through process/: standard input on the null
// device, both output streams captured whole, no engine descriptor inherited), starts it from
// the blocking pool, waits for its exit on the awaiting coroutine's executor (no pool thread
// waits on it) and always reaps it. A git that the awaiting coroutine stops waiting for (the call
// is cancelled), that outlasts its time limit, or that is still running when the engine stops is
// ended with its process group: SIGTERM, which lets git remove its lock files and a half-made
// clone, then SIGKILL. No state, no locks; calls may run concurrently without limit.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/error/engine_error.h"
#include "util/cancel_token.h"

namespace rovedizi::repos {

// Why the answer of a git child that did start could not be read whole.
struct GitRunFault {
  enum class Kind {
    StdoutUnavailable,  // no pipe for its standard output
    ReadFailed,         // reading its standard output failed
    WaitFailed,         // waiting for it, or reading its standard error, failed
    TimedOut,           // it outlasted its time limit (`limit`) and was ended
  };
  Kind kind = Kind::WaitFailed;
  std::error_code error;
  std::chrono::seconds limit{0};

  // "git stdout unavailable", "git read failed: {}", "git wait failed: {}", "git timed out after
  // {}s".
  std::string text() const;
};

// How one git child ended: its raw wait status and the bytes it printed.
struct GitExit {
  int raw_status = 0;
  std::string out;
  std::string err;
  // Set when the status or the output cannot be trusted; such a run never succeeds.
  std::optional<GitRunFault> fault;

  bool success() const;
  // The exit code when git exited normally, none when a signal ended it.
  std::optional<int> code() const;
};

// A git run that failed: git could not be started, or it ended without success.
struct GitError {
  enum class Kind {
    NotStarted,  // the operating system refused to start git (`start_error`)
    Failed,      // git ran and failed, or its answer could not be read (`exit`)
  };
  Kind kind = Kind::Failed;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> dir;  // NotStarted: where git was to run
  std::error_code start_error;               // NotStarted
  GitExit exit;                              // Failed: how it ended, without its output

  static GitError not_started(std::vector<std::string> args,
                              std::optional<std::filesystem::path> dir, std::error_code error);
  // Keeps the exit's status, fault and standard error; its standard output is dropped.
  static GitError failed(std::vector<std::string> args, GitExit exit);
};

// NotStarted: "git [\"a\", \"b\"] in Some(\"<dir>\") failed to start: <os error>" ("None" for no
// folder). Failed: the fault's own text when there is one; "git: <trimmed stderr>"; or
// "git <first arg> failed (exit status: N)" (or "(signal: N)") when git failed silently.
std::string to_string(const GitError& error);

using GitText = std::expected<std::string, engine::EngineError>;

// What a run may change beyond the arguments: a cap on the output kept of each stream (the pipe
// is closed once it is reached, so git ends on its next write), environment changes on top of the
// engine's own, bytes for standard input (the null device when absent), a token that ends the
// run: once it is cancelled no git starts, and a git that runs is ended with its whole process
// group (looked at every 20 ms, also while standard input is written) and reaped; and a time
// limit, past which git is ended the same way and the run fails with the TimedOut fault. Without
// a limit given, a git that reaches other hosts (clone, fetch, pull, push, ls-remote) gets
// kNetworkLimit and any other none.
struct GitRunOptions {
  std::size_t max_stdout = std::size_t{1} << 30;
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::optional<std::string> input;
  std::optional<util::CancelToken> cancel;
  std::optional<std::chrono::seconds> limit;
  // The cap of standard error when it differs from `max_stdout`; past it git's complaint is read
  // and dropped rather than its pipe closed.
  std::optional<std::size_t> max_stderr;
  // Ended with the others as the engine stops; a git that must finish what it began (a discard
  // acting on the user's files) is left to run to its end.
  bool ends_at_stop = true;
};

// The time limit of a git that reaches other hosts: as long as a device waits for a clone or a
// fetch it forwarded here.
inline constexpr std::chrono::seconds kNetworkLimit{900};

// Runs git with `args` in `dir` (the engine's own folder when none). The error is the
// operating system's reason why git could not be started, or std::errc::operation_canceled
// when the options' token or the awaiting coroutine's cancellation ended the run.
boost::asio::awaitable<std::expected<GitExit, std::error_code>> run_git_exit(
    std::vector<std::string> args, std::optional<std::filesystem::path> dir);
// The same with `options`.
boost::asio::awaitable<std::expected<GitExit, std::error_code>> run_git_exit(
    std::vector<std::string> args, std::optional<std::filesystem::path> dir, GitRunOptions options);

// Runs git and answers its standard output as lossy UTF-8 with Unicode white space trimmed at
// both ends. Errors: the GitError of the run (EngineError::from, `kept_if<GitError>()`).
boost::asio::awaitable<GitText> run_git(std::vector<std::string> args,
                                        std::optional<std::filesystem::path> dir);
// The same with `options`.
boost::asio::awaitable<GitText> run_git(std::vector<std::string> args,
                                        std::optional<std::filesystem::path> dir,
                                        GitRunOptions options);

// run_git with a fixed argument list: `co_await git_at(dir, "branch", "--show-current")`. Not a
// coroutine: it copies the arguments before returning. (g++ 12 cannot build a braced list inside
// a coroutine, so coroutines use this form.)
template <class... Args>
boost::asio::awaitable<GitText> git_at(std::optional<std::filesystem::path> dir,
                                       const Args&... args) {
  std::vector<std::string> list{std::string(args)...};
  return run_git(std::move(list), std::move(dir));
}

// "exit status: N" or "signal: N".
std::string exit_status_text(const GitExit& exit);

// `bytes` as UTF-8 (invalid sequences as U+FFFD) with Unicode white space trimmed at both ends.
std::string lossy_trimmed(std::string_view bytes);

}  // namespace rovedizi::repos

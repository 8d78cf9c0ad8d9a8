/*
 * Runs git as a child process and turns its outcome into text or an error message. run_git_exit
 * hands the blocking spawn, read and wait to util::run_blocking, so the awaiting coroutine does
 * not block its own thread, and yields the raw outcome even when git exits with a failure. run_git
 * goes further: it returns trimmed stdout on success and maps both a failed start and a failed
 * exit to an EngineError.
 */
#include "engine/repos/git_command.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "engine/error/debug_text.h"
#include "harness/process/child_command.h"
#include "harness/process/spawn.h"
#include "harness/utf8_lossy.h"
#include "util/blocking.h"
#include "util/utf8.h"

namespace rovedizi::repos {
namespace fs = std::filesystem;
namespace process = harness::process;

namespace {

// Reads both pipes until each reaches its end, so a child that fills one pipe while we wait
// on the other never stalls.
void drain(process::UniqueFd& out_fd, process::UniqueFd& err_fd, std::string& out,
           std::string& err) {
  char buffer[65536];
  pollfd fds[2] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  while (open > 0) {
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      // A signal only interrupted the wait, so poll again; any other error gives up with whatever
      // has been read so far.
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // poll ignores negative descriptors, so a pipe marked -1 below stays in the array without
      // waking the loop.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // Zero is end of file, and a lasting read error is treated the same way. Only the local copy
      // of the descriptor is cleared; the UniqueFd still owns and closes it.
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
        continue;
      }
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
    }
  }
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::expected<GitExit, std::error_code> run_git_blocking(const std::vector<std::string>& args,
                                                         const std::optional<fs::path>& dir) {
  process::ChildCommand command("git");
  command.args = args;
  if (dir) command.cwd = dir->string();
  // With no input to read, git cannot sit waiting on the terminal of this process.
  command.stdin_mode = process::Stdio::Null;
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Pipe;
  auto spawned = process::spawn_process(command);
  if (!spawned) return std::unexpected(spawned.error());
  GitExit exit;
  // The pipes must be emptied before reap: a child blocked on a full pipe never exits, and waitpid
  // would then wait forever.
  drain(spawned->stdout_pipe, spawned->stderr_pipe, exit.out, exit.err);
  spawned->stdout_pipe.reset();
  spawned->stderr_pipe.reset();
  exit.raw_status = reap(spawned->pid);
  return exit;
}

boost::asio::awaitable<GitText> run_git_text(std::vector<std::string> args,
                                             std::optional<fs::path> dir) {
  // args and dir are passed as copies because the failure texts below still need them.
  auto ran = co_await run_git_exit(args, dir);
  if (!ran)
    co_return std::unexpected(
        engine::EngineError::other(git_spawn_failure_text(args, dir, ran.error())));
  if (!ran->success())
    co_return std::unexpected(engine::EngineError::other(git_failure_text(args, *ran)));
  co_return lossy_trimmed(ran->out);
}

}  // namespace

bool GitExit::success() const {
  return WIFEXITED(raw_status) && WEXITSTATUS(raw_status) == 0;
}

// Empty when the process did not exit by itself, for example when a signal ended it;
// exit_status_text then reports the signal number.
std::optional<int> GitExit::code() const {
  if (!WIFEXITED(raw_status)) return std::nullopt;
  return WEXITSTATUS(raw_status);
}

boost::asio::awaitable<std::expected<GitExit, std::error_code>> run_git_exit(
    std::vector<std::string> args, std::optional<fs::path> dir) {
  // The job owns its arguments, so they stay valid on whichever thread runs it.
  auto job = [args = std::move(args), dir = std::move(dir)] { return run_git_blocking(args, dir); };
  co_return co_await util::run_blocking(std::move(job));
}

boost::asio::awaitable<GitText> run_git(std::vector<std::string> args,
                                        std::optional<fs::path> dir) {
  return run_git_text(std::move(args), std::move(dir));
}

std::string exit_status_text(const GitExit& exit) {
  if (auto code = exit.code()) return "exit status: " + std::to_string(*code);
  if (WIFSIGNALED(exit.raw_status)) return "signal: " + std::to_string(WTERMSIG(exit.raw_status));
  return "exit status: unknown";
}

// What git wrote to stderr is preferred. If that is blank, the first argument and the status stand
// in, as in "git fetch failed (exit status: 128)".
std::string git_failure_text(const std::vector<std::string>& args, const GitExit& exit) {
  std::string err = lossy_trimmed(exit.err);
  if (!err.empty()) return "git: " + err;
  std::string first = args.empty() ? std::string("?") : args.front();
  return "git " + first + " failed (" + exit_status_text(exit) + ")";
}

// Used when there is no exit status to report because the child never started. Without a dir the
// folder reads None.
std::string git_spawn_failure_text(const std::vector<std::string>& args,
                                   const std::optional<fs::path>& dir,
                                   const std::error_code& error) {
  std::string list = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) list += ", ";
    list += engine::debug_quoted(args[i]);
  }
  list += "]";
  std::string folder =
      dir ? "Some(" + engine::debug_quoted(harness::utf8_lossy(dir->string())) + ")" : "None";
  return "git " + list + " in " + folder + " failed to start: " + error.message();
}

std::string lossy_trimmed(std::string_view bytes) {
  return std::string(util::trim(harness::utf8_lossy(bytes)));
}

}  // namespace rovedizi::repos

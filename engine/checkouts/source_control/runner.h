#pragma once

// The command runner every GitHub, git and ssh child of the pull-request code goes through: one
// prepared run (`CommandSpec`), what it gave (`CommandOutput`) or why it did not complete
// (`CommandRunError`). The system runner starts real children through process/ on the blocking
// pool, so no run ever waits on the engine thread; each run is bounded by its time limit and
// by a byte cap per output stream. Tests put their own runner in its place where a real child
// cannot show what they check.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/checkouts/source_control/github_error.h"

namespace rovedizi::source_control {

struct CommandSpec {
  std::string program;
  std::vector<std::string> args;
  // Added to the engine's environment, in order.
  std::vector<std::pair<std::string, std::string>> env;
  // Absent: standard input is the null device; present: written to a pipe, then closed.
  std::optional<std::string> stdin_bytes;
  std::optional<std::filesystem::path> cwd;
  std::chrono::milliseconds timeout{20000};
  // The most bytes kept of standard output and, separately, of standard error.
  std::size_t max_output = 1048576;
};

struct CommandOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool success = false;    // exit status 0
  bool truncated = false;  // standard output went past the cap
};

enum class CommandRunError { NotFound, TimedOut, Other };

using RunResult = std::expected<CommandOutput, CommandRunError>;

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual boost::asio::awaitable<RunResult> run(CommandSpec spec) = 0;
};

using RunnerPtr = std::shared_ptr<CommandRunner>;

// The runner that starts real children. A "gh" child gets the engine's PATH completed with the
// login shell's and the locale agent children get; gh is looked up on that PATH. A "git" child
// runs guarded (process/git_guard.h), and a "gh" child with the guard's settings in its
// environment for the gits it runs itself; a folder whose configuration cannot be read for
// the guard fails the run (Other).
RunnerPtr system_runner();

// An argument list built without a braced list (g++ 12 cannot build one inside a coroutine).
template <class... Args>
std::vector<std::string> arg_list(const Args&... args) {
  std::vector<std::string> list;
  list.reserve(sizeof...(args));
  (list.emplace_back(args), ...);
  return list;
}

// A gh run: GH_PROMPT_DISABLED=1 and GH_HOST=github.com, 20 s, 1 MiB per stream; callers add
// the arguments.
CommandSpec gh_command();

// NotInstalled, TimedOut or RequestFailed.
GithubErrorKind run_error_kind(CommandRunError error);
// The kind of a run that gives no readable answer (did not complete, exited unsuccessfully, or
// cut its output); nothing for a successful, whole run.
std::optional<GithubErrorKind> failed_run_kind(const RunResult& result);

}  // namespace rovedizi::source_control

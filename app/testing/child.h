#pragma once

// Real child processes for the tests of this folder and of engine/core/instance: started through
// the process kit with a chosen environment, their output captured, stopped by signal and
// always reaped.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "process/blocking_child.h"
#include "util/testing/eventually.h"
#include "util/testing/temp_dir.h"

extern char** environ;

namespace rovedizi::app::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The current environment with `changes` applied; a value of nothing removes the variable.
inline std::vector<std::string> environment_with(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// A test child: a thin user of the process kit's `BlockingChild`. Its standard output and
// error are captured in memory (up to 64 MiB each); it leads a process group of its own, which
// goes with it when it is reaped; dropping it kills it and reaps it.
class Child {
 public:
  using Stream = process::BlockingChild::Stream;

  // Starts `args[0]` with `args` in exactly the environment `env` ("NAME=value" entries), with
  // standard input from /dev/null unless `stdin_pipe` is set. `output_dir` is not used any
  // more (the output stays in memory); it is kept so that callers need no change. The child
  // works in `working_dir`, or in this process's working folder without one.
  Child(std::vector<std::string> args, std::vector<std::string> env,
        [[maybe_unused]] const std::filesystem::path& output_dir, bool stdin_pipe = false,
        const std::optional<std::filesystem::path>& working_dir = std::nullopt)
      : child_(start(std::move(args), env, stdin_pipe, working_dir)) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return child_.pid(); }
  void signal(int sig) { child_.signal(sig); }
  void close_stdin() { child_.close_stdin(); }
  void write_stdin(const std::string& text) { child_.write_stdin(text); }

  // The raw wait status; blocks until the child ends.
  int wait() { return child_.reap(); }
  // The exit code, or nothing when the child has not ended within `limit` (or died by signal);
  // once it has ended, its output is read to the end as wait_status reads it.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    if (!child_.wait_exit(std::chrono::steady_clock::now() + limit)) return std::nullopt;
    const int status = child_.reap();
    (void)child_.wait_output(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
  }
  // The raw wait status once the child has ended within `limit`, its output read to the end
  // (the last lines it wrote, a sanitizer's report say, are then in err()); nothing while it
  // runs. A child that a tracer holds at the limit is still ending and is waited for while the
  // tracer holds it: the leak check of a sanitized build stops every thread of the exiting
  // process while it scans the heap, which on a loaded machine outlasts any fixed limit. The
  // output's end is waited for a few seconds more: a descendant in a group of its own may
  // still hold the pipes.
  std::optional<int> wait_status(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!child_.wait_exit(until)) {
      if (!traced(child_.pid())) return std::nullopt;
      until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    }
    const int status = child_.reap();
    (void)child_.wait_output(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    return status;
  }
  bool running() {
    if (!child_.reaped() && !child_.exit_status()) return true;
    child_.reap();
    return false;
  }

  std::string out() const { return child_.output(Stream::Stdout); }
  std::string err() const { return child_.output(Stream::Stderr); }

 private:
  // True while another process traces `pid` (its status names a tracer).
  static bool traced(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("TracerPid:")) return std::atoi(line.c_str() + 10) != 0;
    }
    return false;
  }
  static process::BlockingChild start(std::vector<std::string> args,
                                      const std::vector<std::string>& env, bool stdin_pipe,
                                      const std::optional<std::filesystem::path>& working_dir) {
    if (args.empty()) throw std::runtime_error("no program to start");
    process::ChildCommand command(args[0]);
    command.args.assign(args.begin() + 1, args.end());
    if (working_dir) command.cwd = working_dir->string();
    command.stdin_mode = stdin_pipe ? process::Stdio::Pipe : process::Stdio::Null;
    // The kit starts from this process's environment: remove what `env` lacks, set the rest.
    std::map<std::string, std::string> wanted;
    for (const auto& entry : env) {
      const auto eq = entry.find('=');
      if (eq != std::string::npos) wanted[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      std::string name(entry.substr(0, entry.find('=')));
      if (!wanted.contains(name)) command.remove_env(name);
    }
    for (const auto& [name, value] : wanted) command.set_env(name, value);
    auto child =
        process::BlockingChild::start(std::move(command), {64 * 1024 * 1024, "test-child-read"});
    if (!child)
      throw std::runtime_error("spawn failed: " + args[0] + ": " + child.error().message());
    return std::move(*child);
  }

  process::BlockingChild child_;
};

using util::testing::eventually;
using util::testing::TempDir;

}  // namespace rovedizi::app::testing

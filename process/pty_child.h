#pragma once

// A child on a pseudo-terminal: the PTY pair, its window size, and a child that leads a new
// session with the PTY's secondary side as its controlling terminal and its three standard
// streams. Like spawn_process, the child gets no descriptor above 2 and SIGPIPE at its
// default action; the engine keeps the master (close-on-exec) and must reap the pid.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

#include "process/unique_fd.h"

namespace rovedizi::process {

// A new PTY master (close-on-exec, no controlling terminal), granted and unlocked.
std::expected<UniqueFd, std::error_code> open_pty_master();

// Sets the PTY's window size in character cells (pixel sizes 0).
std::expected<void, std::error_code> set_pty_size(int master, std::uint16_t cols,
                                                  std::uint16_t rows);

struct PtyCommand {
  std::string program;            // a path, used as it is (no PATH search)
  std::vector<std::string> args;  // after argv[0], which is `program`
  std::string cwd;
  std::vector<std::string> env;  // the child's whole environment, "NAME=value"
};

// Starts `command` on the secondary side of `master` (the engine never holds the secondary
// side itself). The error is why the program could not be started (the exec's own error
// included).
std::expected<pid_t, std::error_code> spawn_on_pty(const PtyCommand& command, int master);

}  // namespace rovedizi::process

#pragma once

// Starting a child with posix_spawn: the one way the engine starts programs. Every descriptor
// the engine opens for the child is close-on-exec in the engine, and the spawn closes every
// descriptor above 2 in the child whatever its flags, so the child gets only its three
// standard streams; SIGPIPE goes back to its default action and the signal mask is empty.

#include <sys/types.h>

#include <expected>
#include <system_error>

#include "harness/process/child_command.h"
#include "harness/process/unique_fd.h"

namespace rovedizi::harness::process {

// A child that has just been started, with the engine's ends of its piped streams (invalid for
// streams that are not piped). The pid must still be reaped by its owner.
struct SpawnedProcess {
  pid_t pid = -1;
  UniqueFd stdin_pipe;
  UniqueFd stdout_pipe;
  UniqueFd stderr_pipe;
};

// Starts `command`; the error is the reason the program could not be started.
std::expected<SpawnedProcess, std::error_code> spawn_process(const ChildCommand& command);

// The engine's environment with `command`'s changes applied, as "NAME=value" entries.
std::vector<std::string> child_environment(const ChildCommand& command);

}  // namespace rovedizi::harness::process

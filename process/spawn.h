#pragma once

// Starting a child with posix_spawn: the one way the engine starts programs. Every descriptor
// the engine opens for the child is close-on-exec in the engine, and the spawn closes every
// descriptor above 2 in the child whatever its flags, so the child gets only its three
// standard streams; SIGPIPE goes back to its default action and the signal mask is empty.
//
// A child started as the leader of a new process group also gets a tag of its own in
// ROVEDIZI_SESSION_TAG (unless its command sets or removes that variable itself): what it
// starts inherits the tag even after leaving the group and the session, so that a stop of the
// child can find its daemons among the engine's descendants (`end_tagged_descendants`).

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "process/child_command.h"
#include "process/unique_fd.h"

namespace rovedizi::process {

inline constexpr std::string_view kSessionTagVariable = "ROVEDIZI_SESSION_TAG";

// A child that has just been started, with the engine's ends of its piped streams (invalid for
// streams that are not piped). The pid must still be reaped by its owner.
struct SpawnedProcess {
  pid_t pid = -1;
  UniqueFd stdin_pipe;
  UniqueFd stdout_pipe;
  UniqueFd stderr_pipe;
  std::string session_tag;  // the child's ROVEDIZI_SESSION_TAG; empty when it got none
};

// Starts `command`; the error is the reason the program could not be started.
std::expected<SpawnedProcess, std::error_code> spawn_process(const ChildCommand& command);

// The engine's environment with `command`'s changes applied, as "NAME=value" entries.
std::vector<std::string> child_environment(const ChildCommand& command);

}  // namespace rovedizi::process

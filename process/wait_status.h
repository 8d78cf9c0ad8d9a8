#pragma once

// Waiting on a child we started, by pid. The kit keeps a child unreaped until its owner is done
// with it: while the pid is unreaped it cannot be handed to another process, nor can the process
// group the child leads, so signals sent to either still reach our own processes.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <system_error>

namespace rovedizi::process {

// The raw wait status of `pid` once it has exited, leaving it unreaped; none while it runs or
// when the pid is not a child of ours. Never waits.
std::optional<int> peek_exit(pid_t pid);

// As peek_exit, telling a pid that is no child of ours (someone else reaped it) from one that
// runs: the error of the wait then, none while it runs. Never waits.
std::expected<std::optional<int>, std::error_code> peek_exit_checked(pid_t pid);

// Waits until `pid` has exited, leaving it unreaped; its raw wait status, or none when the pid
// is not a child of ours. Blocking.
std::optional<int> wait_exit_unreaped(pid_t pid);

// Reaps `pid` if it has exited (no waiting): its raw status once reaped, none while it runs.
// `gone` is set when the pid is no child of ours (someone else reaped it).
std::optional<int> try_reap(pid_t pid, bool& gone);

// Waits for `pid` to exit and reaps it; its raw wait status (0 when it was no child of ours).
// Blocking.
int reap_blocking(pid_t pid);

}  // namespace rovedizi::process

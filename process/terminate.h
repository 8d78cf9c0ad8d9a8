#pragma once

// Stopping a child with everything it started: its own process group, and descendants that
// were remembered (or found in a snapshot) with their start times. Every step ignores signals
// that cannot be delivered; nothing here fails. Engine-thread coroutines; the process-table
// work runs on the blocking pool.
//
// A process group is only signalled while its leader is still unreaped: until then its id
// cannot be handed to a new group, so a recycled group id never receives our signals.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "process/child_handle.h"
#include "process/process_table.h"

namespace rovedizi::process {

// The signal target of a child: none once reaped; the negated pid when it leads its own
// process group; else its pid.
std::optional<pid_t> kill_target(const ChildHandle& child);

// The current descendants of `root` (snapshot on the blocking pool).
boost::asio::awaitable<std::vector<TrackedDescendant>> list_descendants(pid_t root);

// Appends each entry of `fresh` that `known` does not hold yet, keeping `known`'s order first.
void merge_descendants(std::vector<TrackedDescendant>& known,
                       const std::vector<TrackedDescendant>& fresh);

// A live descendant turned into a signal target.
struct SignalTarget {
  pid_t target = 0;  // negated for a group
  TrackedDescendant process;
};
// The live entries of `list` as targets (a descendant leading its own group as that group).
std::vector<SignalTarget> signal_targets(const std::vector<TrackedDescendant>& list);

// Stops the child itself (and its group when it leads one) and reaps it.
boost::asio::awaitable<void> terminate_child(std::chrono::milliseconds grace, ChildHandle& child);

// SIGTERM to every remembered descendant still alive, up to `grace` for them to go, then
// SIGKILL to those left.
boost::asio::awaitable<void> signal_descendants(std::chrono::milliseconds grace,
                                                std::vector<TrackedDescendant> list);

}  // namespace rovedizi::process

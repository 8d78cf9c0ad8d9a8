#pragma once

// An agent child that leads its own process group, stopped together with everything it
// started. `terminate` is the full stop; dropping an OwnedChild that was never stopped sends
// SIGKILL to its group at once (the leader is still unreaped then, so the group id is ours)
// and the child is reaped on the blocking pool. Owned by one adapter task at a time. While it
// lives, the child is in the engine's child ledger (child_ledger.h).

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "harness/process/child_handle.h"
#include "harness/process/process_table.h"
#include "harness/process/spawn.h"

namespace rovedizi::harness::process {

class OwnedChild {
 public:
  // Takes the pid of a child just started in a process group of its own; the pipes stay with
  // `spawned`. The pid must be valid.
  static OwnedChild from_spawned(boost::asio::any_io_executor executor, SpawnedProcess& spawned);

  OwnedChild(OwnedChild&&) noexcept = default;
  OwnedChild& operator=(OwnedChild&&) noexcept;
  ~OwnedChild();

  pid_t pid() const { return child_.pid(); }
  ChildHandle& child() { return child_; }
  // The group target (the negated pid) until a stop has reaped the child or a drop took it.
  std::optional<pid_t> group_target() const { return group_; }

  // The full stop: snapshot of descendants merged into `known`, SIGTERM to the group and up
  // to `grace` for it to empty, SIGKILL to what is left, then the child itself and the
  // remembered descendants, each with its own grace period. Afterwards the child is reaped.
  // Cancelled (or failing) before the child is reaped, the stop sends SIGKILL to the group as
  // it unwinds; the child is then reaped when the OwnedChild is dropped.
  // Sends `signal` to the child's group (or the child alone once the group was given up) while
  // the child is unreaped; does nothing afterwards, so a recycled id is never signalled.
  void signal_group(int signal);

  boost::asio::awaitable<void> terminate(std::vector<TrackedDescendant> known,
                                         std::chrono::milliseconds grace);

 private:
  explicit OwnedChild(ChildHandle child, pid_t group) : child_(std::move(child)), group_(group) {}
  void kill_group_now();

  ChildHandle child_;
  std::optional<pid_t> group_;
};

}  // namespace rovedizi::harness::process

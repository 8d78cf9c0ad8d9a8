#pragma once

// An agent child that leads its own process group, stopped together with everything it
// started. `terminate` is the full stop; dropping an OwnedChild that was never stopped sends
// SIGKILL to its group at once (the leader is still unreaped then, so the group id is ours)
// and the child is reaped on the blocking pool. Owned by one adapter task at a time. While it
// lives, the child is in the engine's child ledger (child_ledger.h).
//
// The child's session tag (spawn.h) reaches what it started however far it went: the stop
// ends, last, every descendant of the engine that carries the tag (a daemon that called setsid
// and came back to the engine, the subreaper). A drop does not look for them.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "process/child_handle.h"
#include "process/process_table.h"
#include "process/spawn.h"

namespace rovedizi::process {

class OwnedChild {
 public:
  // Takes the pid of a child just started in a process group of its own; the pipes stay with
  // `spawned`. The pid must be valid.
  static OwnedChild from_spawned(boost::asio::any_io_executor executor, SpawnedProcess& spawned);

  OwnedChild(OwnedChild&& other) noexcept;
  OwnedChild& operator=(OwnedChild&&) noexcept;
  ~OwnedChild();

  pid_t pid() const { return child_.pid(); }
  ChildHandle& child() { return child_; }
  // The group target (the negated pid) until a stop has reaped the child or a drop took it.
  std::optional<pid_t> group_target() const { return group_; }

  // The child's ROVEDIZI_SESSION_TAG; empty when it has none.
  const std::string& session_tag() const { return tag_; }

  // Sends `signal` to the child's group (or the child alone once the group was given up) while
  // the child is unreaped; does nothing afterwards, so a recycled id is never signalled.
  void signal_group(int signal);

  // Awaited once before the group gets SIGKILL (a program's own save still in progress).
  using BeforeKill = std::function<boost::asio::awaitable<void>()>;

  // The full stop: snapshot of descendants merged into `known`, SIGTERM to the group and up
  // to `grace` for it to empty, `before_kill` when it is still there, SIGKILL to what is left,
  // then the child itself, the
  // remembered descendants and the processes that carry the child's session tag, each with its
  // own grace period. Afterwards the child is reaped.
  // Cancelled (or failing) before the child is reaped, the stop sends SIGKILL to the group as
  // it unwinds; the child is then reaped when the OwnedChild is dropped.
  boost::asio::awaitable<void> terminate(std::vector<TrackedDescendant> known,
                                         std::chrono::milliseconds grace,
                                         BeforeKill before_kill = {});

 private:
  OwnedChild(ChildHandle child, pid_t group, std::string tag)
      : child_(std::move(child)), group_(group), tag_(std::move(tag)) {}
  void kill_group_now();

  ChildHandle child_;
  std::optional<pid_t> group_;
  std::string tag_;
};

// The stop escalation of a child that was asked to end: SIGTERM to its group after `first`, then
// SIGKILL after `second` more, sent by this task itself, so that a session loop busy elsewhere
// (waiting for the engine to take its events) does not hold them back. Through signal_group, so
// nothing reaches a reaped child; its owner cancels the task before it reaps the child, and the
// OwnedChild outlives the task. A cancel before a step sends nothing more.
boost::asio::awaitable<void> signal_escalation(OwnedChild& child, std::chrono::milliseconds first,
                                               std::chrono::milliseconds second);

}  // namespace rovedizi::process

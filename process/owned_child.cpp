#include "process/owned_child.h"

#include <signal.h>

#include <cassert>

#include <boost/asio.hpp>

#include "process/child_ledger.h"
#include "process/terminate.h"
#include "util/blocking.h"

namespace rovedizi::process {

namespace asio = boost::asio;

OwnedChild OwnedChild::from_spawned(asio::any_io_executor executor, SpawnedProcess& spawned) {
  assert(spawned.pid > 0 && "newly spawned child");
  pid_t pid = std::exchange(spawned.pid, -1);
  record_child(pid);
  return OwnedChild(ChildHandle(std::move(executor), pid), -pid, std::move(spawned.session_tag));
}

OwnedChild::OwnedChild(OwnedChild&& other) noexcept
    : child_(std::move(other.child_)),
      group_(std::exchange(other.group_, std::nullopt)),
      tag_(std::exchange(other.tag_, {})) {}

OwnedChild& OwnedChild::operator=(OwnedChild&& other) noexcept {
  if (this != &other) {
    kill_group_now();
    forget_child(child_.pid());
    child_ = std::move(other.child_);
    group_ = std::exchange(other.group_, std::nullopt);
    tag_ = std::exchange(other.tag_, {});
  }
  return *this;
}

OwnedChild::~OwnedChild() {
  kill_group_now();
  forget_child(child_.pid());
}

void OwnedChild::signal_group(int signal) {
  if (child_.reaped()) return;
  if (group_) {
    ::kill(*group_, signal);
  } else {
    child_.signal(signal);
  }
}

void OwnedChild::kill_group_now() {
  auto group = std::exchange(group_, std::nullopt);
  if (group && !child_.reaped()) ::kill(*group, SIGKILL);
}

asio::awaitable<void> OwnedChild::terminate(std::vector<TrackedDescendant> known,
                                            std::chrono::milliseconds grace,
                                            BeforeKill before_kill) {
  // The group stays ours until the child is reaped. Should this coroutine unwind before that
  // (cancelled, or failed), the group gets SIGKILL on the way out, so a stop that is cut short
  // never leaves the group running behind a leader that dies alone.
  struct KillOnUnwind {
    OwnedChild& self;
    bool done = false;
    ~KillOnUnwind() {
      if (!done) self.kill_group_now();
    }
  } guard{*this};

  if (!child_.reaped() && group_) merge_descendants(known, co_await list_descendants(pid()));

  if (group_ && !child_.reaped()) {
    pid_t g = *group_;
    ::kill(g, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + grace;
    bool killed = false;
    auto executor = co_await asio::this_coro::executor;
    while (true) {
      // The leader stays unreaped through this loop, so `g` cannot be recycled meanwhile.
      bool live = true;
      try {
        auto job = [g] { return group_has_live_members(-g); };
        live = co_await util::run_blocking(job);
      } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
      } catch (...) {
      }
      if (!live) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        // After SIGKILL the members still take a moment to die (longer on a loaded machine):
        // wait for that too, so the group is gone when this returns.
        if (killed) break;
        if (before_kill) {
          // Once, and the group is looked at again: it may have ended meanwhile.
          // The callable lives through the wait: its coroutine reads its captures.
          BeforeKill hook = std::exchange(before_kill, BeforeKill{});
          auto waiting = hook();
          co_await std::move(waiting);
          continue;
        }
        ::kill(g, SIGKILL);
        killed = true;
        deadline = std::chrono::steady_clock::now() + grace;
      }
      asio::steady_timer timer(executor, std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  co_await terminate_child(grace, child_);
  guard.done = true;
  group_.reset();
  co_await signal_descendants(grace, std::move(known));
  // What left the group before the snapshot (a daemon re-parented to the engine) still
  // carries the tag.
  if (!tag_.empty()) {
    auto sweep = [tag = tag_, grace] { end_tagged_descendants(tag, grace); };
    co_await util::run_blocking(sweep);
  }
}

asio::awaitable<void> signal_escalation(OwnedChild& child, std::chrono::milliseconds first,
                                        std::chrono::milliseconds second) {
  asio::steady_timer timer(co_await asio::this_coro::executor, first);
  co_await timer.async_wait(asio::use_awaitable);
  child.signal_group(SIGTERM);
  timer.expires_after(second);
  co_await timer.async_wait(asio::use_awaitable);
  child.signal_group(SIGKILL);
}

}  // namespace rovedizi::process

#pragma once

// One started child process, owned by one task at a time. The handle keeps the child
// unreaped until `reap` so that its pid, and the process group it may lead, cannot be handed
// to another process while we may still signal them. Dropping an unreaped handle kills the
// child and reaps it on the blocking pool. Engine-thread use.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace rovedizi::process {

class ChildHandle {
 public:
  ChildHandle(boost::asio::any_io_executor executor, pid_t pid);
  ChildHandle(ChildHandle&&) noexcept;
  ChildHandle& operator=(ChildHandle&&) noexcept;
  ~ChildHandle();

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }
  // The raw wait status once the child has exited (exited or reaped), else none. Never waits.
  std::optional<int> status();
  // True once the child has exited; it stays unreaped. Never waits.
  bool has_exited() { return status().has_value(); }

  // Waits until the child has exited and returns its raw wait status; it stays unreaped.
  boost::asio::awaitable<int> wait();
  // As wait(), but ends with the error of the wait when the pid is no longer a child of ours
  // to wait on (someone else reaped it) instead of waiting on.
  boost::asio::awaitable<std::expected<int, std::error_code>> wait_checked();
  // Waits at most `limit`; the status when the child exited in time.
  boost::asio::awaitable<std::optional<int>> wait_for(std::chrono::milliseconds limit);
  // Reaps an exited child (no waiting); true once reaped.
  bool reap();
  // Sends `signal` to the child itself while it is unreaped.
  void signal(int signal);

  boost::asio::any_io_executor executor() const;

 private:
  struct Waiter;
  boost::asio::any_io_executor executor_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::optional<int> status_;
  std::unique_ptr<Waiter> waiter_;
};

// Waits on the awaiting coroutine's executor until `pid`, a child of ours, has exited: through a
// pidfd, or looking every 10 ms without one. It stays unreaped (the caller reaps it, or whoever
// owns it). Cancelling the awaiting coroutine ends the wait with operation_aborted.
boost::asio::awaitable<void> wait_until_exited(pid_t pid);

}  // namespace rovedizi::process

#pragma once

// Wakes every coroutine waiting on it at once: the building block of Watch and OnceCell.

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace rovedizi::util {

// Not thread-safe: construct, notify and wait on the executor's own thread. Destroying a
// notifier while coroutines wait on it is a fault; its owners keep it alive through them.
class Notifier {
 public:
  explicit Notifier(boost::asio::any_io_executor executor);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Wakes every coroutine now in wait(). Waiters that arrive later wait for the next call.
  void notify_all();

  // Returns after the next notify_all(). Cancelling the awaiting coroutine ends the wait with
  // boost::system::system_error (operation_aborted).
  boost::asio::awaitable<void> wait();

  // Told of every notify_all() while linked: how one wait follows several notifiers (WakeSet).
  // notified() runs inside notify_all() and must not link or unlink listeners.
  class Listener {
   public:
    virtual void notified() = 0;

   protected:
    ~Listener() = default;
  };

  // A linked listener is unlinked before it or this notifier goes away.
  void link(Listener& listener);
  void unlink(Listener& listener);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rovedizi::util

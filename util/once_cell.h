#pragma once

// A value set once, with coroutines able to wait for it.
//
// Engine-thread use only: set, get, close and wait on one thread. The cell must outlive its
// waiters.

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "util/notifier.h"

namespace rovedizi::util {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // Stores `value` and releases every waiter. Returns false, keeping the first value, if the
  // cell already holds one or has been closed.
  bool set(T value) {
    if (value_ || closed_) return false;
    value_.emplace(std::move(value));
    if (notifier_) notifier_->notify_all();
    return true;
  }

  // The value, or null while unset.
  const T* get() const { return value_ ? &*value_ : nullptr; }

  // Gives up on the value: waiters are released with null and later set() calls are refused.
  // Does nothing once the value is set.
  void close() {
    if (value_ || closed_) return;
    closed_ = true;
    if (notifier_) notifier_->notify_all();
  }

  // Returns the value once set (at once if it already is), or null if the cell was closed
  // first. Cancelling the awaiting coroutine throws boost::system::system_error
  // (operation_aborted).
  boost::asio::awaitable<const T*> wait() {
    while (!value_ && !closed_) {
      if (!notifier_) {
        notifier_ = std::make_unique<Notifier>(co_await boost::asio::this_coro::executor);
      }
      co_await notifier_->wait();
    }
    co_return get();
  }

 private:
  std::optional<T> value_;
  bool closed_ = false;
  // Made on the first wait, on the waiter's executor.
  std::unique_ptr<Notifier> notifier_;
};

}  // namespace rovedizi::util

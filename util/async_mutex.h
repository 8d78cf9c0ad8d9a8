#pragma once

// A one-permit lock for engine coroutines: lock() waits (without blocking the thread) until the
// permit is free and returns a guard that gives it back when destroyed. Fair enough for the
// engine's uses: every waiter wakes when the permit is released and the first to resume takes it.
//
// Engine-thread use only, like util::Watch: lock, unlock and waiting coroutines all run on the
// executor given at construction. Cancelling a waiting coroutine ends its wait with
// boost::system::system_error (operation_aborted) and takes no permit.

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/notifier.h"

namespace rovedizi::util {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    bool owns_lock() const { return mutex_ != nullptr; }
    void unlock() {
      if (mutex_) std::exchange(mutex_, nullptr)->release();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
  };

  explicit AsyncMutex(boost::asio::any_io_executor executor) : notifier_(std::move(executor)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the permit. The mutex must outlive the guard.
  boost::asio::awaitable<Guard> lock() {
    while (locked_) co_await notifier_.wait();
    locked_ = true;
    co_return Guard(this);
  }

  // The permit when it is free now, else nothing.
  std::optional<Guard> try_lock() {
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

  bool locked() const { return locked_; }

 private:
  void release() {
    locked_ = false;
    notifier_.notify_all();
  }

  bool locked_ = false;
  Notifier notifier_;
};

}  // namespace rovedizi::util

#pragma once

// An asynchronous mutual-exclusion lock for coroutines: waiters queue in arrival order and the
// holder may await other work while it holds the lock. Executor-agnostic: a waiter sleeps on a
// timer of its own executor and the releasing side wakes it by posting to that executor.
//
// Thread-safe. A waiter whose coroutine is cancelled while it waits leaves the queue and the
// await throws operation_aborted; a lock already handed to it is passed on.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace rovedizi::harness::install {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { release(); }
    void release();
    bool owns() const { return owner_ != nullptr; }

   private:
    AsyncMutex* owner_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock();
  // The lock when it is free now, else nothing.
  std::optional<Guard> try_lock();
  bool locked() const;

 private:
  struct Waiter;
  void unlock();

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace rovedizi::harness::install

#pragma once

// An asynchronous mutual-exclusion lock for coroutines of any executor and any thread: waiters
// queue in arrival order and the holder may await other work while it holds the lock. A waiter
// sleeps on a timer of its own executor and the releasing side wakes it by posting to that
// executor. For locks that outlive one executor or are shared by several (the process-wide
// install lock); engine-thread state takes util::AsyncMutex, which is bound to one executor and
// wakes its next waiter without a post.
//
// Thread-safe. A waiter whose coroutine is cancelled while it waits leaves the queue and the
// await throws operation_aborted; a lock already handed to it is passed on.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace rovedizi::util {

class SharedAsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(SharedAsyncMutex* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { release(); }
    void release();
    bool owns() const { return owner_ != nullptr; }

   private:
    SharedAsyncMutex* owner_ = nullptr;
  };

  SharedAsyncMutex() = default;
  SharedAsyncMutex(const SharedAsyncMutex&) = delete;
  SharedAsyncMutex& operator=(const SharedAsyncMutex&) = delete;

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

}  // namespace rovedizi::util

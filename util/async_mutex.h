#pragma once

// A one-permit lock for engine coroutines: lock() waits (without blocking the thread) until the
// permit is free and returns a guard that gives it back when destroyed. Waiters line up in the
// order they asked, and a release wakes only the first of them; a coroutine that asks while the
// permit is free takes it at once, even with waiters in line (so the permit never sits idle while
// a woken waiter waits its turn on the executor), and a woken waiter that finds it taken again
// keeps its place at the head.
//
// Engine-thread use only, like util::Watch: lock, unlock and waiting coroutines all run on the
// executor given at construction (util::SharedAsyncMutex serves any thread and executor).
// Cancelling a waiting coroutine ends its wait with boost::system::system_error (operation_aborted)
// and takes no permit; a waiter cancelled after its wake passes the wake on to the next in line.

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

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

  explicit AsyncMutex(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  // Coroutines still waiting are detached: their frames may only be destroyed after this (an
  // executor's context torn down), never resumed.
  ~AsyncMutex();

  // Waits for the permit. The mutex must outlive the guard.
  boost::asio::awaitable<Guard> lock();

  // The permit when it is free now, else nothing.
  std::optional<Guard> try_lock() {
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

  bool locked() const { return locked_; }
  // Whether a coroutine waits in line.
  bool has_waiters() const { return first_ != nullptr; }

 private:
  struct Waiter;
  // Frees the permit and wakes the first waiter in line.
  void release();
  void wake_first();
  void unlink(Waiter& waiter);

  boost::asio::any_io_executor executor_;
  bool locked_ = false;
  // The waiters in line, oldest first (each lives in its lock() call's frame).
  Waiter* first_ = nullptr;
  Waiter* last_ = nullptr;
};

}  // namespace rovedizi::util

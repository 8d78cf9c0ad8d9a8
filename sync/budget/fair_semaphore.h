#pragma once

// A fair counting semaphore for coroutines on any executor: `acquire` takes a free permit at
// once or joins a FIFO queue, and a released permit goes to the longest waiter, so a later
// caller never overtakes an earlier one. It is never closed.
//
// Thread-safe: acquire, try_acquire, release and cancellation may happen on any thread. A
// waiter resumes on its own coroutine's executor (the grant is posted there, never run inside
// the releasing call). Cancelling a waiting coroutine (a terminal cancellation, as from a
// deadline raced with `||`) removes it from the queue and ends its wait with
// boost::system::system_error (operation_aborted); it takes no permit. A permit granted just
// as the cancellation arrives is handed over all the same and returned when the cancelled
// coroutine unwinds. A waiter's executor must keep running until its wait ends.
//
// The semaphore must outlive its permits and its waiters.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace rovedizi::sync::budget {

class FairSemaphore {
 public:
  // One permit; dropping it gives the permit back at once. An empty permit holds nothing.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    bool held() const { return owner_ != nullptr; }
    void release() {
      if (owner_) std::exchange(owner_, nullptr)->release();
    }

   private:
    friend class FairSemaphore;
    explicit Permit(FairSemaphore* owner) : owner_(owner) {}
    FairSemaphore* owner_ = nullptr;
  };

  explicit FairSemaphore(std::size_t permits);
  ~FairSemaphore();
  FairSemaphore(const FairSemaphore&) = delete;
  FairSemaphore& operator=(const FairSemaphore&) = delete;

  // A permit when one is free now, else none; never waits.
  std::optional<Permit> try_acquire();
  // Waits for a permit, in arrival order.
  boost::asio::awaitable<Permit> acquire();

  std::size_t capacity() const { return capacity_; }
  std::size_t available() const;
  std::size_t waiting() const;

 private:
  struct Waiter;
  template <class Handler>
  class AcquireOp;

  template <class Handler>
  void start_wait(Handler handler);
  // Takes `waiter` out of the queue; false when it is no longer there (granted already).
  bool withdraw(const Waiter* waiter);
  void release();

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  // Guarded by mutex_. While anyone waits, no permit is available.
  std::size_t available_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace rovedizi::sync::budget

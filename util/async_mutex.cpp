#include "util/async_mutex.h"

#include <utility>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "util/as_tuple.h"

namespace rovedizi::util {

namespace asio = boost::asio;

// One coroutine in line. Its timer never expires: a wake cancels its wait. Leaving the frame
// unlinks it, and a waiter that leaves while the permit is free passes the wake on. A mutex that
// goes first (its executor's context is torn down with frames still waiting) detaches them.
struct AsyncMutex::Waiter {
  Waiter(AsyncMutex& owner, const asio::any_io_executor& executor)
      : mutex(&owner), timer(executor, asio::steady_timer::time_point::max()) {
    prev = mutex->last_;
    (prev ? prev->next : mutex->first_) = this;
    mutex->last_ = this;
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter() {
    if (mutex == nullptr) return;
    mutex->unlink(*this);
    if (!mutex->locked_) mutex->wake_first();
  }

  AsyncMutex* mutex;
  asio::steady_timer timer;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  bool woken = false;
};

AsyncMutex::~AsyncMutex() {
  for (Waiter* waiter = first_; waiter != nullptr; waiter = waiter->next) waiter->mutex = nullptr;
}

void AsyncMutex::unlink(Waiter& waiter) {
  (waiter.prev ? waiter.prev->next : first_) = waiter.next;
  (waiter.next ? waiter.next->prev : last_) = waiter.prev;
  waiter.prev = waiter.next = nullptr;
}

void AsyncMutex::wake_first() {
  if (first_ == nullptr || first_->woken) return;
  first_->woken = true;
  first_->timer.cancel();
}

void AsyncMutex::release() {
  locked_ = false;
  wake_first();
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (!locked_) {
    locked_ = true;
    co_return Guard(this);
  }
  Waiter waiter(*this, executor_);
  for (;;) {
    auto waiting = waiter.timer.async_wait(kTuple);
    (void)co_await std::move(waiting);
    waiter.woken = false;
    const auto state = co_await asio::this_coro::cancellation_state;
    // Cancelled in line or after its wake: the waiter's destructor passes a wake on.
    if (state.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted, "lock");
    }
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    // Taken by a coroutine that asked while it was free: wait again, still first in line.
  }
}

}  // namespace rovedizi::util

/*
 * Passes the lock straight from holder to waiter. Locking takes a free lock at once, or queues a
 * waiter and sleeps on its timer. Unlocking marks the front waiter as granted and wakes it while
 * held_ stays true, so no newcomer can slip in between. mutex_ guards the flag, the queue and the
 * grants, and is not held across an await.
 */
#include "util/shared_async_mutex.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace rovedizi::util {

namespace asio = boost::asio;

struct SharedAsyncMutex::Waiter {
  std::shared_ptr<asio::steady_timer> timer;
  bool granted = false;  // guarded by the mutex's mutex_
};

SharedAsyncMutex::Guard& SharedAsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = other.owner_;
    other.owner_ = nullptr;
  }
  return *this;
}

void SharedAsyncMutex::Guard::release() {
  if (owner_ != nullptr) {
    auto* owner = owner_;
    // Cleared before unlocking, so a second release does nothing.
    owner_ = nullptr;
    owner->unlock();
  }
}

std::optional<SharedAsyncMutex::Guard> SharedAsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (held_) return std::nullopt;
  held_ = true;
  return Guard(this);
}

bool SharedAsyncMutex::locked() const {
  std::lock_guard lock(mutex_);
  return held_;
}

asio::awaitable<SharedAsyncMutex::Guard> SharedAsyncMutex::lock() {
  auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(mutex_);
    if (!held_) {
      held_ = true;
      co_return Guard(this);
    }
    // This timer never expires in practice: a wait on it ends by cancellation, either from unlock
    // or from the coroutine's own cancellation.
    waiter->timer =
        std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    waiters_.push_back(waiter);
  }
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (waiter->granted) co_return Guard(this);
    }
    // as_tuple hands the wait's error back as a value, so a wake by unlock does not throw.
    co_await waiter->timer->async_wait(asio::as_tuple(asio::use_awaitable));
    {
      std::lock_guard lock(mutex_);
      if (waiter->granted) co_return Guard(this);
    }
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      std::lock_guard lock(mutex_);
      // A grant can arrive just after the check above. The waiter has then left the queue and owns
      // the lock, so it must return a guard even though it was cancelled, or the lock would stay
      // held for good.
      if (waiter->granted) co_return Guard(this);
      std::erase(waiters_, waiter);
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
}

void SharedAsyncMutex::unlock() {
  std::lock_guard lock(mutex_);
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  auto next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  auto timer = next->timer;
  // A timer is not safe to use from several threads, so the cancel runs on the waiter's executor.
  // The captured pointer keeps the timer alive until then.
  asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

}  // namespace rovedizi::util

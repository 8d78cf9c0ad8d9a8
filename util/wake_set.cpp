/*
 * Builds the wait out of one timer and one flag: a notification sets the flag and cancels the
 * timer, and the flag, not the timer's error, tells a wake-up from a cancellation.
 */
#include "util/wake_set.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace rovedizi::util {

WakeSet::WakeSet(boost::asio::any_io_executor executor) : timer_(std::move(executor)) {}

WakeSet::~WakeSet() {
  for (Notifier* notifier : linked_) notifier->unlink(*this);
}

void WakeSet::add(Notifier& notifier) {
  notifier.link(*this);
  linked_.push_back(&notifier);
}

void WakeSet::notified() {
  notified_ = true;
  timer_.cancel();
}

boost::asio::awaitable<bool> WakeSet::wait(std::optional<Clock::time_point> deadline) {
  if (!notified_) {
    // Without a deadline the expiry is the clock's last time point, so the wait then ends by
    // cancelling.
    timer_.expires_at(deadline.value_or(Clock::time_point::max()));
    auto [error] = co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // The timer ends early only by notified() or by the waiting coroutine's cancellation.
    if (!notified_ && error) {
      throw boost::system::system_error(boost::asio::error::operation_aborted, "wait");
    }
  }
  const bool woken = notified_;
  // Notifications do not add up: several before this point end one wait.
  notified_ = false;
  co_return woken;
}

}  // namespace rovedizi::util

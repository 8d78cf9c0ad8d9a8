/*
 * Suspends coroutines on one shared timer and releases them together by cancelling it. A cancelled
 * wait looks the same whether notify_all() or the coroutine's own cancellation ended it, so each
 * waiter compares the generation from before its wait with the current one. Linked listeners are
 * called directly inside notify_all(), while waiters resume later through the executor.
 */
#include "util/notifier.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace rovedizi::util {

// A timer that never expires: waiters wait on it and notify_all() cancels their waits. The
// generation tells a wake-up by notify_all() from the waiter's own cancellation.
struct Notifier::Impl {
  explicit Impl(boost::asio::any_io_executor executor)
      : timer(std::move(executor), boost::asio::steady_timer::time_point::max()) {}
  boost::asio::steady_timer timer;
  std::uint64_t generation = 0;
  std::vector<Listener*> listeners;
};

Notifier::Notifier(boost::asio::any_io_executor executor)
    : impl_(std::make_unique<Impl>(std::move(executor))) {}

Notifier::~Notifier() = default;

void Notifier::notify_all() {
  // Raised before anything is woken, so that resumed waiters and listeners see the new generation.
  ++impl_->generation;
  impl_->timer.cancel();
  for (Listener* listener : impl_->listeners) listener->notified();
}

void Notifier::link(Listener& listener) { impl_->listeners.push_back(&listener); }

void Notifier::unlink(Listener& listener) {
  auto& listeners = impl_->listeners;
  auto it = std::find(listeners.begin(), listeners.end(), &listener);
  // Removes one entry: a listener linked twice stays linked once, and an unknown one is ignored.
  if (it != listeners.end()) listeners.erase(it);
}

boost::asio::awaitable<void> Notifier::wait() {
  Impl& impl = *impl_;
  const std::uint64_t seen = impl.generation;
  // as_tuple delivers the cancellation as a value instead of an exception, so the generation can
  // be checked first.
  co_await impl.timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  // If a notification and a cancellation both arrive, the generation has changed and the wait
  // counts as notified.
  if (impl.generation == seen) {
    throw boost::system::system_error(boost::asio::error::operation_aborted, "wait");
  }
}

}  // namespace rovedizi::util

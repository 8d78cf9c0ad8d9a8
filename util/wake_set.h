#pragma once

// Waiting for the first of several wake-ups without cancelling anything.
//
// Racing single waits with `||` ends every loser by cancellation, and a cancelled wait ends in a
// thrown exception: a loop woken by one of three channels paid two throws per wake. A WakeSet
// is one timer that every linked notifier cancels; the deadline, if any, is that timer's own
// expiry. Engine-thread use only, like the notifiers it links.

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "util/notifier.h"
#include "util/watch.h"

namespace rovedizi::util {

class WakeSet final : private Notifier::Listener {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WakeSet(boost::asio::any_io_executor executor);
  ~WakeSet();
  WakeSet(const WakeSet&) = delete;
  WakeSet& operator=(const WakeSet&) = delete;

  // Wakes this set on every notify_all() of `notifier` from now on. The notifier outlives the
  // set (a receiver's notifier lives as long as the receiver).
  void add(Notifier& notifier);
  template <class T>
  void add(const WatchReceiver<T>& receiver) {
    add(receiver.notifier());
  }

  // Returns true once a linked notifier has been notified since the set was made or the last
  // wait returned (at once if it already has), false when `deadline` passes first. Cancelling
  // the awaiting coroutine throws boost::system::system_error (operation_aborted).
  boost::asio::awaitable<bool> wait(std::optional<Clock::time_point> deadline = std::nullopt);

 private:
  void notified() override;

  boost::asio::steady_timer timer_;
  std::vector<Notifier*> linked_;
  bool notified_ = false;
};

// What one of several receivers' changed() returned first: `index` is the receiver's place in
// the argument list (the deadline's, one past the last receiver, when it passed first) and
// `open` is what its changed() would have returned.
struct FirstChange {
  std::size_t index = 0;
  bool open = false;
};

// Waits until one of `receivers` has a value it has not seen or has closed, and reports the
// first such in argument order, marking only that one's value seen: what racing their
// changed() with `||` returns, without cancelling the others. With a deadline that passes
// before any changes, `index` is sizeof...(receivers).
template <class... T>
boost::asio::awaitable<FirstChange> first_change(std::optional<WakeSet::Clock::time_point> deadline,
                                                 WatchReceiver<T>&... receivers) {
  static_assert(sizeof...(T) > 0);
  // Left to right; a receiver after the first that answers is not looked at, so its value
  // stays unseen.
  const auto look = [&] {
    std::optional<FirstChange> found;
    std::size_t index = 0;
    const auto one = [&](auto& receiver) {
      if (!found) {
        if (auto ready = receiver.poll()) found = FirstChange{index, *ready};
      }
      ++index;
    };
    (one(receivers), ...);
    return found;
  };
  if (auto found = look()) co_return *found;
  WakeSet wakes(co_await boost::asio::this_coro::executor);
  (wakes.add(receivers), ...);
  for (;;) {
    const bool woken = co_await wakes.wait(deadline);
    if (auto found = look()) co_return *found;
    if (!woken) co_return FirstChange{sizeof...(T), true};
  }
}

}  // namespace rovedizi::util

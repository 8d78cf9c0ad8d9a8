#pragma once

// A cancellation token of the preview transport: stopped once, for good; coroutines can wait
// for it, and a child token stops with its parent (or on its own). The hub's networking token,
// each peer's token, each multiplexer connection's and each stream's form one tree.
//
// Engine-thread use only: stop, wait and child on one thread. Copies share the token.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/notifier.h"

namespace rovedizi::preview {

// Wakes every coroutine waiting on it, as util::Notifier does, except that a wait cancelled
// because the other side of its race won ends with false instead of an exception. The
// multiplexer races waits like these for every frame queued and every stream it ends, where an
// exception each would cost more than the rest of the work. After false the waiting coroutine
// has been cancelled: it must return without awaiting anything else (another await would throw).
//
// Engine-thread use only; destroying one while coroutines wait on it is a fault.
class Wake {
 public:
  explicit Wake(boost::asio::any_io_executor executor)
      : timer_(std::move(executor), boost::asio::steady_timer::time_point::max()) {}
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  // Wakes every coroutine now in wait(); later waiters wait for the next call.
  void notify_all() {
    ++generation_;
    timer_.cancel();
  }

  // True after the next notify_all(); false when this wait was cancelled first.
  boost::asio::awaitable<bool> wait() {
    const std::uint64_t seen = generation_;
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return generation_ != seen;
  }

 private:
  boost::asio::steady_timer timer_;  // never expires: notify_all() cancels its waits
  std::uint64_t generation_ = 0;
};

class StopToken {
 public:
  StopToken() : state_(std::make_shared<State>()) {}

  // A token stopped with this one; stopped at once when this one already is.
  StopToken child() const {
    StopToken made;
    if (state_->stopped) {
      made.state_->stopped = true;
      return made;
    }
    auto& children = state_->children;
    if (children.size() >= 32 && children.size() >= 2 * state_->live_after_prune) {
      std::erase_if(children, [](const std::weak_ptr<State>& c) { return c.expired(); });
      state_->live_after_prune = children.size();
    }
    children.push_back(made.state_);
    return made;
  }

  // Stops this token and its children and wakes their waiters. Idempotent.
  void stop() const { stop_state(state_); }
  bool stopped() const { return state_->stopped; }

  // Returns once the token is stopped (at once if it is). Cancellable like any wait.
  boost::asio::awaitable<void> wait() const {
    std::shared_ptr<State> state = state_;
    while (!state->stopped) {
      if (!state->notifier)
        state->notifier =
            std::make_unique<util::Notifier>(co_await boost::asio::this_coro::executor);
      co_await state->notifier->wait();
    }
  }

  // As wait(), for the side of a race that only ends it: when the race is decided elsewhere
  // this wait is cancelled and returns instead of throwing. Its return says nothing about the
  // token; the race's result says which side won.
  boost::asio::awaitable<void> until_stopped() const {
    std::shared_ptr<State> state = state_;
    while (!state->stopped) {
      if (!state->wake)
        state->wake = std::make_unique<Wake>(co_await boost::asio::this_coro::executor);
      if (!co_await state->wake->wait()) co_return;
    }
  }

 private:
  struct State {
    bool stopped = false;
    std::vector<std::weak_ptr<State>> children;
    std::size_t live_after_prune = 0;
    std::unique_ptr<util::Notifier> notifier;  // made on the first wait
    std::unique_ptr<Wake> wake;                // made on the first until_stopped
  };

  static void stop_state(const std::shared_ptr<State>& state) {
    if (state->stopped) return;
    state->stopped = true;
    if (state->notifier) state->notifier->notify_all();
    if (state->wake) state->wake->notify_all();
    auto children = std::move(state->children);
    state->children.clear();
    for (auto& weak : children)
      if (auto child = weak.lock()) stop_state(child);
  }

  std::shared_ptr<State> state_;
};

}  // namespace rovedizi::preview

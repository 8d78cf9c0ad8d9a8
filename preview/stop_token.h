#pragma once

// A cancellation token of the preview transport: stopped once, for good; coroutines can wait
// for it, and a child token stops with its parent (or on its own). The hub's networking token,
// each peer's token, each multiplexer connection's and each stream's form one tree.
//
// Engine-thread use only: stop, wait and child on one thread. Copies share the token.

#include <algorithm>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "util/notifier.h"

namespace rovedizi::preview {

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

 private:
  struct State {
    bool stopped = false;
    std::vector<std::weak_ptr<State>> children;
    std::size_t live_after_prune = 0;
    std::unique_ptr<util::Notifier> notifier;  // made on the first wait
  };

  static void stop_state(const std::shared_ptr<State>& state) {
    if (state->stopped) return;
    state->stopped = true;
    if (state->notifier) state->notifier->notify_all();
    auto children = std::move(state->children);
    state->children.clear();
    for (auto& weak : children)
      if (auto child = weak.lock()) stop_state(child);
  }

  std::shared_ptr<State> state_;
};

}  // namespace rovedizi::preview

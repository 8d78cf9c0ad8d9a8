#pragma once

// A cancellation flag that blocking work polls: its owner cancels it from the engine thread,
// and the child runs and downloads on the blocking pool see it within their next poll. A child
// token is cancelled when its parent is.
//
// Thread-safe: any thread may cancel or read.

#include <atomic>
#include <memory>

namespace rovedizi::util {

class CancelToken {
 public:
  CancelToken() : state_(std::make_shared<State>()) {}

  // A token cancelled with this one (or on its own).
  CancelToken child() const {
    CancelToken token;
    token.state_->parent = state_;
    return token;
  }

  void cancel() const { state_->cancelled.store(true); }
  bool cancelled() const {
    for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
      if (s->cancelled.load()) return true;
    }
    return false;
  }

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    std::shared_ptr<const State> parent;
  };
  std::shared_ptr<State> state_;
};

}  // namespace rovedizi::util

#pragma once

// The cancellation of one voice media session: cancelled once, by whoever ends the session;
// every waiter wakes. Copies share one state. Engine-thread use only (the flag may be read
// anywhere).

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/watch.h"

namespace rovedizi::voice_media {

class MediaToken {
 public:
  explicit MediaToken(boost::asio::any_io_executor executor)
      : watch_(std::make_shared<util::Watch<bool>>(util::make_watch(std::move(executor), false))) {}

  void cancel() const {
    if (!watch_->sender.borrow()) watch_->sender.send(true);
  }
  bool cancelled() const { return watch_->sender.borrow(); }
  // Returns once the token is cancelled (at once when it already is).
  boost::asio::awaitable<void> wait() const { return wait_on(watch_); }
  bool operator==(const MediaToken& other) const { return watch_ == other.watch_; }

 private:
  // The coroutine keeps its own share of the state, so the token it came from may go.
  static boost::asio::awaitable<void> wait_on(std::shared_ptr<util::Watch<bool>> watch) {
    auto receiver = watch->sender.subscribe();
    while (!receiver.borrow()) {
      if (!co_await receiver.changed()) co_return;
    }
  }
  std::shared_ptr<util::Watch<bool>> watch_;
};

}  // namespace rovedizi::voice_media

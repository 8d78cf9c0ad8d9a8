#pragma once

// A token source for the device room's tests: the answer is whatever the test set last, and
// every change the test makes is an auth change.

#include <boost/asio.hpp>

#include <memory>

#include "sync/device_room/token_source.h"
#include "util/watch.h"

namespace rovedizi::device_room::testing {

inline boost::asio::awaitable<void> next_change(
    std::shared_ptr<util::WatchReceiver<int>> receiver) {
  for (;;) {
    if (co_await receiver->changed()) co_return;
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                    std::chrono::hours(24));
    co_await never.async_wait(boost::asio::use_awaitable);
  }
}

class TestTokens : public AccessTokenSource {
 public:
  explicit TestTokens(boost::asio::any_io_executor executor)
      : changes_(util::make_watch<int>(executor, 0)) {}
  boost::asio::awaitable<std::expected<std::string, AccessTokenError>> access_token() override {
    ++asked;
    co_return answer;
  }
  AuthChanges auth_changes() override {
    auto receiver = std::make_shared<util::WatchReceiver<int>>(changes_.sender.subscribe());
    return [receiver] { return next_change(receiver); };
  }
  // Sets the answer and signals an auth change.
  void change(std::expected<std::string, AccessTokenError> next) {
    answer = std::move(next);
    changes_.sender.send(changes_.sender.borrow() + 1);
  }

  std::expected<std::string, AccessTokenError> answer = std::string("token");
  int asked = 0;

 private:
  util::Watch<int> changes_;
};

}  // namespace rovedizi::device_room::testing

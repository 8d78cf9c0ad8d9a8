// A service for transport tests: a handful of methods that answer values, errors, streams,
// calls that never end and handlers that throw.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "rpc/service.h"
#include "util/watch.h"

namespace rovedizi::rpc::testing {

// Yields 0, 1, ... n-1.
class CountStream : public RpcStream {
 public:
  explicit CountStream(std::int64_t n) : n_(n) {}
  boost::asio::awaitable<std::optional<boost::json::value>> next() override {
    if (i_ >= n_) co_return std::nullopt;
    co_return boost::json::value(i_++);
  }

 private:
  std::int64_t n_;
  std::int64_t i_ = 0;
};

// Yields one item, then throws.
class ThrowingStream : public RpcStream {
 public:
  boost::asio::awaitable<std::optional<boost::json::value>> next() override {
    if (yielded_) throw std::runtime_error("stream broke");
    yielded_ = true;
    co_return boost::json::value(0);
  }

 private:
  bool yielded_ = false;
};

// The whole value of an int channel as a latest-state stream: the value at the call, then
// the value again after each change seen; ends when the channel closes.
class LatestStream : public RpcStream {
 public:
  explicit LatestStream(util::WatchReceiver<int> receiver) : receiver_(std::move(receiver)) {}
  bool latest_state() const override { return true; }
  boost::asio::awaitable<std::optional<SharedText>> next_text() override {
    if (sent_) {
      const bool more = co_await receiver_.changed();
      if (!more) co_return std::nullopt;
    } else {
      receiver_.mark_seen();
    }
    sent_ = true;
    std::string value = std::to_string(receiver_.borrow());
    SharedText text = std::make_shared<const std::string>(std::move(value));
    co_return text;
  }
  boost::asio::awaitable<std::optional<boost::json::value>> next() override {
    auto text = co_await next_text();
    if (!text) co_return std::nullopt;
    co_return boost::json::parse(**text);
  }

 private:
  util::WatchReceiver<int> receiver_;
  bool sent_ = false;
};

// A latest-state stream of one shared item text, then its end.
class SharedOnceStream : public RpcStream {
 public:
  explicit SharedOnceStream(SharedText text) : text_(std::move(text)) {}
  bool latest_state() const override { return true; }
  boost::asio::awaitable<std::optional<SharedText>> next_text() override {
    if (!text_) co_return std::nullopt;
    co_return std::exchange(text_, nullptr);
  }
  boost::asio::awaitable<std::optional<boost::json::value>> next() override {
    auto text = co_await next_text();
    if (!text) co_return std::nullopt;
    co_return boost::json::parse(**text);
  }

 private:
  SharedText text_;
};

class TestService : public RpcService {
 public:
  // The channel that "Latest" streams; the test sets it before calling the method.
  std::optional<util::WatchSender<int>> latest;

  // Counts calls of "Hang" that started, and those dropped before they ended. Atomic: tests
  // read them on another thread than the server's.
  std::shared_ptr<std::atomic<int>> hangs_started = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> hangs_dropped = std::make_shared<std::atomic<int>>(0);
  // Counts every call that reached the service, and the calls of "Info".
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> infos = std::make_shared<std::atomic<int>>(0);

  boost::asio::awaitable<RpcReply> call(std::string_view method,
                                        boost::json::value params) override {
    namespace asio = boost::asio;
    ++*calls;
    if (method == "Echo") co_return RpcReply::value(std::move(params));
    // A short answer whatever the params, like the engine's own information.
    if (method == "Info") {
      ++*infos;
      co_return RpcReply::value(boost::json::object{{"engine", "test"}});
    }
    if (method == "Fail") co_return RpcReply::error(RpcClientError::message("boom"));
    if (method == "Count" || method == "WatchCheckoutChangeRequest") {
      std::int64_t n = params.is_int64() ? params.as_int64() : 0;
      co_return RpcReply::stream(std::make_unique<CountStream>(n));
    }
    if (method == "Latest")
      co_return RpcReply::stream(std::make_unique<LatestStream>(latest->subscribe()));
    if (method == "Throw") throw std::runtime_error("handler broke");
    if (method == "ThrowingStream") co_return RpcReply::stream(std::make_unique<ThrowingStream>());
    if (method == "Big") {
      co_return RpcReply::value(boost::json::string(std::size_t(params.as_int64()), 'x'));
    }
    if (method == "BigShared") {
      // The same string as "Big", as the one shared item of a stream.
      auto text = std::make_shared<const std::string>(
          "\"" + std::string(std::size_t(params.as_int64()), 'x') + "\"");
      co_return RpcReply::stream(std::make_unique<SharedOnceStream>(std::move(text)));
    }
    if (method == "Sleep") {
      asio::steady_timer timer(co_await asio::this_coro::executor,
                               std::chrono::milliseconds(params.as_int64()));
      co_await timer.async_wait(asio::use_awaitable);
      co_return RpcReply::value("slept");
    }
    if (method == "Hang") {
      ++*hangs_started;
      struct Flag {
        std::shared_ptr<std::atomic<int>> count;
        bool finished = false;
        ~Flag() {
          if (!finished) ++*count;
        }
      } flag{hangs_dropped};
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await timer.async_wait(asio::use_awaitable);
      flag.finished = true;
      co_return RpcReply::value(nullptr);
    }
    co_return RpcReply::error(RpcClientError::unknown_method(std::string(method)));
  }
};

}  // namespace rovedizi::rpc::testing

// The service the RPC benchmark serves: "Echo" answers its params, "Count" streams the
// integers 0 .. n-1 and counts every item it hands out, so a benchmark can watch the producer
// from another thread, and "Shared" streams the latest value of a channel of shared texts.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "rpc/service.h"
#include "util/watch.h"

namespace rovedizi::bench {

class BenchCountStream : public rpc::RpcStream {
 public:
  BenchCountStream(std::int64_t n, std::shared_ptr<std::atomic<std::int64_t>> produced)
      : n_(n), produced_(std::move(produced)) {}

  boost::asio::awaitable<std::optional<boost::json::value>> next() override {
    if (i_ >= n_) co_return std::nullopt;
    produced_->fetch_add(1, std::memory_order_relaxed);
    co_return boost::json::value(i_++);
  }

 private:
  std::int64_t n_;
  std::int64_t i_ = 0;
  std::shared_ptr<std::atomic<std::int64_t>> produced_;
};

// The whole latest value of a channel of shared texts, the way the engine's watch streams
// send their lists: the value at the call, then the newest value after each change seen. With
// `copy`, each item is a copy of its own, made for this stream alone.
class BenchSharedStream : public rpc::RpcStream {
 public:
  BenchSharedStream(util::WatchReceiver<rpc::SharedText> receiver, bool copy)
      : receiver_(std::move(receiver)), copy_(copy) {}
  bool latest_state() const override { return true; }
  boost::asio::awaitable<std::optional<rpc::SharedText>> next_text() override {
    if (sent_) {
      const bool more = co_await receiver_.changed();
      if (!more) co_return std::nullopt;
    } else {
      receiver_.mark_seen();
    }
    sent_ = true;
    rpc::SharedText text = receiver_.borrow();
    if (copy_) text = std::make_shared<const std::string>(*text);
    co_return text;
  }
  boost::asio::awaitable<std::optional<boost::json::value>> next() override {
    co_return std::nullopt;  // read only through next_text
  }

 private:
  util::WatchReceiver<rpc::SharedText> receiver_;
  bool copy_;
  bool sent_ = false;
};

class BenchService : public rpc::RpcService {
 public:
  // The channel "Shared" streams (params: whether each item is copied per stream); set and
  // used on the server's thread.
  std::optional<util::Watch<rpc::SharedText>> shared;

  // Items every "Count" stream has produced so far; read from any thread.
  std::shared_ptr<std::atomic<std::int64_t>> produced =
      std::make_shared<std::atomic<std::int64_t>>(0);

  boost::asio::awaitable<rpc::RpcReply> call(std::string_view method,
                                             boost::json::value params) override {
    if (method == "Echo") co_return rpc::RpcReply::value(std::move(params));
    if (method == "Count") {
      std::int64_t n = params.is_int64() ? params.as_int64() : 0;
      co_return rpc::RpcReply::stream(std::make_unique<BenchCountStream>(n, produced));
    }
    if (method == "Shared" && shared) {
      co_return rpc::RpcReply::stream(std::make_unique<BenchSharedStream>(
          shared->sender.subscribe(), params.is_bool() && params.as_bool()));
    }
    co_return rpc::RpcReply::error(rpc::RpcClientError::unknown_method(std::string(method)));
  }
};

}  // namespace rovedizi::bench

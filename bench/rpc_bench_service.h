// The service the RPC benchmark serves: "Echo" answers its params, "Count" streams the
// integers 0 .. n-1 and counts every item it hands out, so a benchmark can watch the producer
// from another thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "rpc/service.h"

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

class BenchService : public rpc::RpcService {
 public:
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
    co_return rpc::RpcReply::error(rpc::RpcClientError::unknown_method(std::string(method)));
  }
};

}  // namespace rovedizi::bench

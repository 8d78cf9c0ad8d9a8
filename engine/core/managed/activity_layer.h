// The Cloud runner's call counter: an RPC layer around the core's service that counts every
// call whose method does not read as read-only, for the heartbeat's client count. Only a
// runner installs it; counting is one atomic increment. The count goes by the method's name
// (its prefix), as the edge reads the heartbeat; whether a method may be sent again is the
// method table's read-only column, a different question.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "rpc/service.h"

namespace rovedizi::managed {

// False for the methods the counter skips: the 18 read-only prefixes and "SetViewportFocus".
bool counts_as_activity(std::string_view method);

class ActivityLayer : public rpc::RpcService {
 public:
  ActivityLayer(rpc::RpcServicePtr inner, std::shared_ptr<std::atomic<std::uint64_t>> counter)
      : inner_(std::move(inner)), counter_(std::move(counter)) {}

  boost::asio::awaitable<rpc::RpcReply> call(std::string_view method,
                                             boost::json::value params) override;

 private:
  rpc::RpcServicePtr inner_;
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

}  // namespace rovedizi::managed

// Calls whose targetDeviceId names the organization's Cloud ("cloud") or one of its machines
// ("cloud-…"), answered on the Cloud's behalf (cloud_target_entry.cpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>

#include "rpc/service.h"

namespace rovedizi::dispatch {

class EngineRpc;

// None when the call takes the ordinary road (relayed to the device).
boost::asio::awaitable<std::optional<rpc::RpcReply>> serve_cloud_target(
    std::shared_ptr<EngineRpc> rpc, std::string target, std::string method,
    boost::json::value params);

}  // namespace rovedizi::dispatch

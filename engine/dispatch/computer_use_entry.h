// The computer-use group of methods: the three settings, the status and its watch, screenshots
// and screen actions, served by the core's computer-use service.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <string>

#include "rpc/service.h"

namespace rovedizi::dispatch {

// One of the eleven computer-use methods; the device-only gate ran before. It reaches the
// process-wide computer-use service, not the engine core.
boost::asio::awaitable<rpc::RpcReply> handle_computer_use(std::string method,
                                                          boost::json::value params);

}  // namespace rovedizi::dispatch

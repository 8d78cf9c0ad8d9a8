// The computer-use group of methods: the three settings, the status and its watch, screenshots
// and screen actions, served by the core's computer-use service.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>

#include "rpc/service.h"

namespace rovedizi::dispatch {

// Whether the group has a handler for `method`.
bool is_computer_use_handler(std::string_view method);

// One of the eleven computer-use methods; the device-only gate ran before. It reaches the
// process-wide computer-use service, not the engine core.
boost::asio::awaitable<rpc::RpcReply> handle_computer_use(std::string method,
                                                          boost::json::value params);

}  // namespace rovedizi::dispatch

// The simulators group of methods: SimulatorsStatus, WatchSimulators, ConfigureSimulators,
// RefreshSimulators, OpenSimulator, ShutdownSimulator and SimulatorScreenshot, served by the
// process-wide simulators service.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>

#include "rpc/service.h"

namespace rovedizi::dispatch {

// Whether the group has a handler for `method`.
bool is_simulator_handler(std::string_view method);

// One of the seven simulator methods; the device-only gate ran before.
boost::asio::awaitable<rpc::RpcReply> handle_simulators(std::string method,
                                                        boost::json::value params);

}  // namespace rovedizi::dispatch

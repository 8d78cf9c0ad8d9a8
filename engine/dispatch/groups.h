// The group stage of the dispatcher: whole method groups (the method table's serving column)
// handed to their serving part before single names are matched. A group whose part this engine
// lacks answers that part's absence
// ("Remote access is only managed on the device itself");
// groups whose part is not built at all fall through to the table and answer as unknown.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string_view>

#include "engine/dispatch/engine_handles.h"
#include "engine/dispatch/engine_rpc.h"

namespace rovedizi::dispatch {

boost::asio::awaitable<std::optional<rpc::RpcReply>> serve_group(EngineRpcPtr rpc,
                                                                 std::string method,
                                                                 boost::json::value params);

}  // namespace rovedizi::dispatch

// The voice methods' group handler: the envelope, the device check, the payload record and one
// step of the voice service (voice_remote_entry.cpp).
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "engine/dispatch/engine_handles.h"
#include "engine/dispatch/engine_rpc.h"

namespace rovedizi::dispatch {

// Serves one of the eight voice methods for this device; a call whose envelope names another
// device answers "voice unavailable: RemoteHost".
boost::asio::awaitable<rpc::RpcReply> handle_voice_remote(EngineRpcPtr rpc, std::string method,
                                                          boost::json::value params);

}  // namespace rovedizi::dispatch

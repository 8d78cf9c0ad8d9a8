// The one place where an engine error becomes the error of an RPC reply.
//
// A Call error keeps its kind on the wire: BadParams, Capability, UnknownMethod, Transport and
// Closed become the RPC cases of those names (shown behind their prefixes), every other kind a
// handler's message with the text alone. A Kept error given a kind is answered as a Call of that
// kind with the held value's text. Every other case is a handler's message with the error's display
// text.
#pragma once

#include "engine/error/engine_error.h"
#include "rpc/rpc_error.h"
#include "rpc/service.h"

namespace rovedizi::engine {

rpc::RpcClientError to_rpc_error(const EngineError& error);

// The reply that answers a call with `error`.
rpc::RpcReply error_reply(const EngineError& error);

}  // namespace rovedizi::engine

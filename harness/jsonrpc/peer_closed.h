#pragma once

// Whether a JSON-RPC peer's child has stopped talking: true once its output has ended (the
// reader is done) or the peer was stopped; never cleared.

#include "harness/jsonrpc/peer.h"

namespace rovedizi::harness::jsonrpc {

bool is_closed(const JsonRpcPeer& peer);

}  // namespace rovedizi::harness::jsonrpc

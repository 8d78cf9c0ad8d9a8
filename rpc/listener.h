// The door of the local RPC endpoint: the accept loop on the loopback listener, the two
// admission checks of the WebSocket handshake, and the task of each admitted connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>

#include "rpc/agent_door.h"
#include "rpc/service.h"
#include "rpc/ws_pump.h"

namespace rovedizi::rpc::server {

// Admits a request that carries no Origin header and the engine's bearer token in its first
// Authorization header. Logs every refusal (never the token).
std::optional<ws::HandshakeRefusal> check_handshake(const ws::UpgradeHeaders& headers,
                                                    const std::string& token);

// Accepts connections (close-on-exec, see cloexec_socket.h) until it is cancelled. Each
// connection is a task of the loop's own tracker: the handshake, then the connection loop
// beside the socket pump. Ending the loop cancels the connections still open. With a `door`,
// a connection presenting a chat's credential instead of the token gets that chat's stack.
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor listener,
                                         RpcServicePtr service,
                                         std::shared_ptr<const std::string> token,
                                         std::shared_ptr<const AgentDoor> door = nullptr);

}  // namespace rovedizi::rpc::server

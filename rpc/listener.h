// The door of the local RPC endpoint: the accept loop on the loopback listener, the
// WebSocket handshake with its two admission checks, and the task of each admitted
// connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <memory>
#include <optional>
#include <string>

#include "rpc/service.h"

namespace rovedizi::rpc::server {

using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

// A refusal of the handshake: the HTTP status and the body text to answer with.
struct HandshakeRefusal {
  unsigned status;
  std::string body;
};

// Admits a request that carries no Origin header and the engine's bearer token in its first
// Authorization header; the request path is not looked at. Logs every refusal (never the
// token).
std::optional<HandshakeRefusal> check_handshake(const UpgradeRequest& request,
                                                const std::string& token);

// Accepts connections forever; each gets a task running `handshake`.
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor listener,
                                         RpcServicePtr service,
                                         std::shared_ptr<const std::string> token);

// One accepted connection: handshake, then the connection loop beside the socket pump.
boost::asio::awaitable<void> handshake(boost::asio::ip::tcp::socket stream, RpcServicePtr service,
                                       std::shared_ptr<const std::string> token);

}  // namespace rovedizi::rpc::server

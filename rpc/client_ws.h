// The RPC client over a WebSocket: opening the connection with the bearer token, and the
// connection task that pumps texts between the socket and the client's queues.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "rpc/bounded_queue.h"
#include "rpc/client.h"
#include "rpc/rpc_error.h"
#include "rpc/ws_pump.h"
#include "util/task_tracker.h"

namespace rovedizi::rpc::client {

// Runs the socket pump until it ends; a connection lost with a reason is logged as
// "rpc: lost the connection" and the reason kept in `close_reason` if it is still empty.
boost::asio::awaitable<void> connection_loop(
    ws::SocketPtr socket, WireReceiver outgoing, TextSender incoming, std::string url,
    std::shared_ptr<std::optional<std::string>> close_reason);

// Dials ws://host:port/ with "Authorization: bearer <token>", builds the two text queues and
// spawns the client. Its connection task (connection_loop) goes to `tasks`, which must be
// used on the same executor and outlive this call; the task ends by itself once the client
// is gone and the close handshake is over, or when `tasks` cancels it. Fails with Transport
// when the connection or the handshake fails.
boost::asio::awaitable<std::expected<std::shared_ptr<RpcClient>, RpcClientError>> connect(
    std::string host, std::uint16_t port, std::string token, util::TaskTracker& tasks);

// Like connect, through ws::dial: the token is optional, the dial bounded by `limit`, and a
// failure says whether the server refused the token. `trust` says how the server's frames are
// read (see ServerTrust).
boost::asio::awaitable<std::expected<std::shared_ptr<RpcClient>, ws::DialFailure>> dial(
    std::string host, std::uint16_t port, std::optional<std::string> token,
    std::chrono::steady_clock::duration limit, util::TaskTracker& tasks,
    ServerTrust trust = ServerTrust::Outside);

}  // namespace rovedizi::rpc::client

// Moves texts between a WebSocket and the pair of bounded text queues of one RPC connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstddef>
#include <optional>
#include <string>

#include "rpc/bounded_queue.h"

namespace rovedizi::rpc::ws {

using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// Texts up to this size leave as one message; longer ones as fragments of this size.
inline constexpr std::size_t kMaxUnfragmentedText = 1024 * 1024;
// Largest incoming message and frame on the engine's connections.
inline constexpr std::size_t kMaxIncomingMessage = 512ull * 1024 * 1024;

// Applies the settings every engine RPC WebSocket uses (message limit, no automatic
// fragmentation so that fragments are exactly the pump's).
void configure(WebSocket& socket);

// Runs until the connection is lost or finished. Returns nothing when it ended quietly (peer
// closed, stream ended, RPC side gone, outgoing queue closed) and the reason otherwise
// ("reading the socket failed: ..." or "sending to the socket failed: ..."). The pump drops
// the socket and both queue ends before it returns.
boost::asio::awaitable<std::optional<std::string>> pump(WebSocket socket, TextReceiver outgoing,
                                                        TextSender incoming);

}  // namespace rovedizi::rpc::ws

#pragma once

// The driver of one dialed sync socket: pumps the session's outgoing items into the WebSocket
// and received messages into the session's incoming queue, sends the keepalive text "ping"
// every ping interval, and ends the socket when a send makes no progress, the connection stays
// silent, or the session stops taking what arrives, each for the lease. It never redials: it
// ends, logs which watchdog fired, and drops its queue ends, so the session sees its incoming
// queue close.
//
// Runs on the executor the socket was dialed on; the driver's branches all run in the one
// awaiting task.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "rpc/bounded_queue.h"
#include "sync/socket/dial.h"

namespace rovedizi::sync::socket {

inline constexpr std::size_t kFragmentThreshold = 16384;
inline constexpr std::size_t kFragmentSize = 4096;
inline constexpr std::chrono::seconds kRoomPingInterval{15};
inline constexpr std::chrono::seconds kRoomLease{45};
inline constexpr std::size_t kRoomQueueCapacity = 64;

// One WebSocket message as the codecs see it.
struct WsMessage {
  enum class Kind { Text, Binary, Ping, Pong, Close };
  Kind kind = Kind::Text;
  std::string payload;
};

using Encode = std::function<WsMessage(std::string)>;
using Decode = std::function<std::optional<std::string>(WsMessage)>;

// The binary codec (chat rooms, device room): bytes as one binary message; only binary
// messages decode.
WsMessage encode_binary(std::string bytes);
std::optional<std::string> decode_binary(WsMessage message);
// The text codec (registry room): the text of text messages, except exactly "pong".
WsMessage encode_text(std::string text);
std::optional<std::string> decode_text(WsMessage message);

using Outgoing = rpc::QueueReceiver<std::string>;
using Incoming = rpc::QueueSender<std::string>;

// A room session's end of one driven socket: what it sends, and what was received.
struct Link {
  rpc::QueueSender<std::string> outgoing;
  rpc::QueueReceiver<std::string> incoming;
};

// The two queues of one socket, `kRoomQueueCapacity` each, on `executor`: the session's end and
// the driver's (`run`'s `outgoing` and `incoming`).
struct LinkEnds {
  Link session;
  Outgoing outgoing;
  Incoming incoming;
};
LinkEnds make_link(boost::asio::any_io_executor executor);

// Runs the socket until it ends; everything given is dropped then (the connection closes).
boost::asio::awaitable<void> run(DialedSocket dialed, Outgoing outgoing, Incoming incoming,
                                 Encode encode, Decode decode,
                                 std::chrono::nanoseconds ping_interval,
                                 std::chrono::nanoseconds lease);

// run with the rooms' 15 s ping interval and 45 s lease.
boost::asio::awaitable<void> run_task(DialedSocket dialed, Outgoing outgoing, Incoming incoming,
                                      Encode encode, Decode decode);

}  // namespace rovedizi::sync::socket

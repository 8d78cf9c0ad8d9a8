#pragma once

// One accepted Direct Link connection from its first byte to its end: the WebSocket upgrade on
// /link, the prelude, the Noise handshake, then either the pairing exchange or the session of
// a paired device (its RPC server behind ScopedRpc, echoes, revocation, idle end).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>

#include "remote/link_host/host.h"

namespace rovedizi::link_host {

inline constexpr auto kHandshakeDeadline = std::chrono::seconds(10);
// A connection whose prelude has not come this long after its accept is silent, and its
// handshake ends as timed out: a few silent peers cannot keep the handshake slots from the
// paired devices for the whole deadline.
inline constexpr auto kSilentHandshakeLimit = std::chrono::seconds(2);
inline constexpr auto kIdleLimit = std::chrono::seconds(25);
inline constexpr std::size_t kSessionQueue = 256;

boost::asio::awaitable<void> run_connection(RemoteHostPtr host, boost::asio::ip::tcp::socket socket,
                                            boost::asio::ip::tcp::endpoint peer, Slot slot);

}  // namespace rovedizi::link_host

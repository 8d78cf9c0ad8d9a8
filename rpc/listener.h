// The door of the local RPC endpoint: the accept loop on the loopback listener, the two
// admission checks of the WebSocket handshake, and the task of each admitted connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rpc/agent_door.h"
#include "rpc/caller_warnings.h"
#include "rpc/credential_bounds.h"
#include "rpc/memory_budget.h"
#include "rpc/service.h"
#include "rpc/ws_pump.h"

namespace rovedizi::rpc::server {

// Admits a request that carries no Origin header and the engine's bearer token in its first
// Authorization header. Warns of every refusal through `warnings` (never the token).
std::optional<ws::HandshakeRefusal> check_handshake(const ws::UpgradeHeaders& headers,
                                                    const std::string& token,
                                                    CallerWarnings& warnings);

// What the door lets in. Any local process can connect, token or not, so nothing it does
// before it is admitted may hold more than its own socket for a bounded time.
struct DoorLimits {
  // From the TCP accept to the end of the WebSocket upgrade; then the socket is closed.
  std::chrono::steady_clock::duration handshake_deadline = std::chrono::seconds(10);
  // Connections in their handshake at once; one past them waits for a place, within its own
  // deadline.
  std::size_t max_handshaking = 64;
  // A handshake that has sent nothing for this long after its accept is silent: it gives its
  // place to one that waits, at once or as soon as one comes.
  std::chrono::steady_clock::duration silent_handshake = std::chrono::seconds(1);
  // Connections waiting for a place; a new one past this closes the oldest of them.
  std::size_t max_waiting = 1024;
  // Admitted connections; a handshake past this is answered 503.
  std::size_t max_connections = 1024;
  // Per agent chat's credential (credential_bounds.h): its connections open at once (a
  // handshake past them is answered kTooManyForCredentialStatus) and its streams open at once.
  std::size_t max_connections_per_credential = kMaxConnectionsPerCredential;
  std::size_t max_streams_per_credential = kMaxStreamsPerCredential;
  // The pause after a failed accept.
  std::chrono::steady_clock::duration accept_retry = std::chrono::milliseconds(100);
};

// How many of each kind of the door's warnings are logged whole per interval; the rest are
// counted (caller_warnings.h).
inline constexpr std::size_t kDoorWarningsPerInterval = 10;

// The answer to a handshake past DoorLimits::max_connections.
inline constexpr unsigned kTooManyConnectionsStatus = 503;
inline constexpr std::string_view kTooManyConnectionsText = "too many connections";

// Accepts connections (close-on-exec, see cloexec_socket.h) until it is cancelled. Each
// connection is a task of the loop's own tracker: the handshake, then the connection loop
// beside the socket pump. Ending the loop cancels the connections still open. The warnings any
// local process can cause by connecting (a refused or failed handshake, a connection lost) are
// limited per interval for the whole door (caller_warnings.h). A failed accept
// (out of descriptors, say) is logged and retried after a pause. With `agents`, a connection
// presenting a chat's credential instead of the token gets that chat's stack. Every admitted
// connection holds an account on `memory` (memory_budget.h); without one the loop makes its own
// with the engine's default bound.
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor listener,
                                         RpcServicePtr service,
                                         std::shared_ptr<const std::string> token,
                                         DoorLimits limits = {},
                                         std::shared_ptr<const AgentDoor> agents = nullptr,
                                         std::shared_ptr<MemoryBudget> memory = nullptr);

}  // namespace rovedizi::rpc::server

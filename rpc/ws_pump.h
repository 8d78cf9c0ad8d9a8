// The WebSocket side of engine RPC: opening a connection (the server's handshake with its
// admission check, the client's dial with the bearer token) and the pump that moves texts
// between the socket and the pair of bounded text queues of one RPC connection.
//
// The socket itself is opaque here: Beast stays inside ws_pump.cpp. Every function runs on
// the executor the socket belongs to; every TCP socket it opens is close-on-exec.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rpc/bounded_queue.h"
#include "rpc/memory_budget.h"

namespace rovedizi::rpc::ws {

// An open WebSocket over TCP with the settings every engine RPC connection uses: incoming
// messages up to kMaxIncomingMessage on the server's side and kMaxIncomingAnswer on the
// client's, no automatic fragmentation (fragments are exactly the pump's).
class Socket;
struct SocketDeleter {
  void operator()(Socket* socket) const noexcept;
};
using SocketPtr = std::unique_ptr<Socket, SocketDeleter>;

// Texts up to this size leave as one message; longer ones as fragments of this size.
inline constexpr std::size_t kMaxUnfragmentedText = 1024 * 1024;
// Largest incoming message and frame on the engine's connections: every method's parameters
// fit (uploads come in chunks), and a larger one ends only its own connection.
inline constexpr std::size_t kMaxIncomingMessage = 16ull * 1024 * 1024;
// Largest message a client takes from the engine (a whole chat's opening can be large).
inline constexpr std::size_t kMaxIncomingAnswer = 512ull * 1024 * 1024;
// A message is read in pieces of at most this size; between two of them the pump may pause
// for the memory budget, so that a connection stops in the middle of a large message too.
inline constexpr std::size_t kReadPiece = 64 * 1024;
// A message's buffer grows by doubling up to this, then by this, past the bytes its frame has
// announced: its room beyond what is read and announced stays under it. It grows by adding
// pieces, which are joined once when the message is complete.
inline constexpr std::size_t kGrowthStep = 1024 * 1024;

// What the server's admission check sees of an upgrade request: the values of its first
// Origin and first Authorization header, when present. The views live as long as the check.
struct UpgradeHeaders {
  std::optional<std::string_view> origin;
  std::optional<std::string_view> authorization;
};

// A refusal of the handshake: the HTTP status and the body text to answer with.
struct HandshakeRefusal {
  unsigned status;
  std::string body;
};

// Decides on an upgrade request: nothing admits it.
using Admission = std::function<std::optional<HandshakeRefusal>(const UpgradeHeaders&)>;

// Why the server's side of an opening failed: the upgrade request could not be read, the
// admission check refused it, or the WebSocket handshake failed.
struct AcceptFailure {
  enum class Step { ReadingRequest, Refused, Upgrading };
  Step step = Step::ReadingRequest;
  boost::system::error_code code;  // ReadingRequest, Upgrading: the read's or handshake's error
  unsigned status = 0;             // Refused: the HTTP status answered
};

// The read's or the handshake's error description, or "HTTP error: <status>" after a refusal.
std::string to_string(const AcceptFailure& failure);

// Server side: reads the HTTP upgrade request on `tcp`, asks `admit`, then either answers
// the refusal and shuts the socket down, or completes the WebSocket handshake. The request
// path is not looked at. The whole exchange must end by `deadline`, or the socket is closed
// and the error is Beast's timeout.
boost::asio::awaitable<std::expected<SocketPtr, AcceptFailure>> accept(
    boost::asio::ip::tcp::socket tcp, Admission admit,
    std::chrono::steady_clock::time_point deadline);

// Client side: resolves `host`, connects to each address in turn, and opens the WebSocket at
// "/" with "Authorization: bearer <token>". The error is the resolver's, the connect's or the
// handshake's.
boost::asio::awaitable<std::expected<SocketPtr, boost::system::error_code>> connect(
    std::string host, std::uint16_t port, std::string token);

// Why a dial failed: the server refused the bearer token with HTTP 401, the token is not a
// valid header value (nothing was sent), or any other failure: the connect's or the
// handshake's error, Beast's timeout when the dial ran out of time.
struct DialFailure {
  enum class Kind { Transport, TokenRejected, MalformedToken };
  Kind kind = Kind::Transport;
  boost::system::error_code code;  // Transport, TokenRejected
  std::string url;                 // the address dialed, "ws://host:port"
};

// Transport and TokenRejected: the error's description, "timed out dialing <url>" for a
// timeout; MalformedToken: "malformed token".
std::string to_string(const DialFailure& failure);

// Client side like connect, with the token optional (no Authorization header without one,
// "Authorization: Bearer <token>" with one) and the TCP connect and the handshake together
// bounded by `limit` ("timed out dialing ws://host:port" past it).
boost::asio::awaitable<std::expected<SocketPtr, DialFailure>> dial(
    std::string host, std::uint16_t port, std::optional<std::string> token,
    std::chrono::steady_clock::duration limit);

// Why a pump lost its connection: reading or sending failed with `code`.
struct PumpFailure {
  enum class Step { Reading, Sending };
  Step step = Step::Reading;
  boost::system::error_code code;
};

// "reading the socket failed: <error>" or "sending to the socket failed: <error>".
std::string to_string(const PumpFailure& failure);

// Runs until the connection is lost or finished. Returns nothing when it ended quietly (the
// peer's close frame arrived, the RPC side is gone, the outgoing queue closed and the close
// frame went out, or the pump was cancelled) and the failure otherwise; a peer that vanishes
// without a close frame is a lost connection. The pump drops the socket and both queue ends
// before it returns.
//
// With `account`, the message being read and the answer being written are charged to it, and
// the pump reads on only when the account may take more (memory_budget.h); the queues charge
// what they hold themselves when made with the same account.
boost::asio::awaitable<std::optional<PumpFailure>> pump(
    SocketPtr socket, WireReceiver outgoing, TextSender incoming,
    std::shared_ptr<MemoryAccount> account = nullptr);

// How many socket writes so far in this process carried messages that waited for them: replies
// ready together that shared one write. Thread-safe.
std::size_t shared_writes();
// How many times so far in this process the bytes of a message read were copied: once when a
// message read into more than one piece is joined, or given back room it did not fill.
// Thread-safe.
std::size_t read_buffer_copies();

}  // namespace rovedizi::rpc::ws

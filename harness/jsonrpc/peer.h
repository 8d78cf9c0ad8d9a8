#pragma once

// The engine's end of a JSON-RPC 2.0 connection over a child's standard streams, one compact
// JSON object per line. Through `JsonRpcPeer` (a cheap handle; copies share one state) an
// adapter sends requests and awaits replies, sends notifications and answers the child's
// requests; through `PeerReceiver` it gets the child's notifications and requests in arrival
// order and finally one `Closed`.
//
// The peer runs one reader and one writer task on the engine thread, owned by a task tracker
// that every handle copy and the receiver share. Dropping every handle closes the outgoing
// queue: the writer writes what is queued and closes the child's stdin. Dropping the receiver
// ends the reader at its next delivery. Once handles and receiver are all gone the tracker
// cancels whatever of the two still runs, so neither outlives its owners. `stop` ends both at
// once. Handles, the receiver and these functions are used on the engine thread, from any task.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

#include "harness/harness_error.h"
#include "process/unique_fd.h"
#include "util/json_pick.h"
#include "util/json_read.h"

namespace rovedizi::harness::jsonrpc {

struct PeerMessage {
  enum class Kind { Notification, Request, Closed };
  Kind kind = Kind::Closed;
  std::string method;
  boost::json::value id;      // a request's id exactly as received
  boost::json::value params;  // null when the line had none
  // Set for a notification read through the adapter's pick of this index (see `PeerPick`):
  // `picked` then holds the members of its params paths in their order, and `params` is null.
  std::optional<std::size_t> pick;
  std::vector<util::JsonPicked> picked;
};

// A notification an adapter reads only a few members of (the hot lines of a stream, thousands a
// turn): a line of this method whose members `util::json_pick` reads exactly comes as those
// members, without the line's tree; any other line (a request, another protocol version, one
// the picker gives up on) is read whole as before. The adapter must read nothing else of such
// a notification. Realtime voice notifications are never read so.
struct PeerPick {
  std::string method;
  std::vector<util::JsonPickPath> params;  // paths from "params" down
};

// The picks of one peer, their shapes built once.
class PeerPicks {
 public:
  explicit PeerPicks(const std::vector<PeerPick>& picks);
  bool empty() const { return shapes_.empty(); }
  // The notification `line` holds, read through the first pick that reads it; none leaves the
  // line to the whole read.
  std::optional<PeerMessage> read(std::string_view line) const;

 private:
  struct Shape {
    std::size_t index;  // in the adapter's list
    std::string method;
    util::JsonPickShape shape;
  };
  std::vector<Shape> shapes_;
};

// A side channel for realtime voice notifications: offers never wait, a failed offer sets
// `lost` (which also identifies the route), `notify` runs after a failed offer and before an
// "account/updated" is offered. `close` runs once when the peer will offer nothing more: its
// reader ended, the peer was stopped, or another route took this one's place.
struct VoiceRoute {
  std::function<bool(const PeerMessage&)> try_offer;
  std::shared_ptr<std::atomic<bool>> lost;
  std::function<void()> notify;
  std::function<void()> close;
};

namespace detail {
struct PeerState;
struct PeerHandle;
struct PeerTasks;
struct Inbox;
}  // namespace detail

class JsonRpcPeer {
 public:
  explicit JsonRpcPeer(std::shared_ptr<detail::PeerHandle> handle) : handle_(std::move(handle)) {}
  detail::PeerState& state() const;
  detail::PeerTasks& tasks() const;

 private:
  std::shared_ptr<detail::PeerHandle> handle_;
};

class PeerReceiver {
 public:
  PeerReceiver(std::shared_ptr<detail::Inbox> inbox, std::shared_ptr<detail::PeerTasks> tasks);
  PeerReceiver(PeerReceiver&&) noexcept;
  PeerReceiver& operator=(PeerReceiver&&) noexcept;
  ~PeerReceiver();  // the reader stops at its next delivery

  // The next message; nothing after `Closed` has been taken.
  boost::asio::awaitable<std::optional<PeerMessage>> next();

 private:
  std::shared_ptr<detail::Inbox> inbox_;
  std::shared_ptr<detail::PeerTasks> tasks_;
};

// Takes ownership of the child's stdin and stdout pipes and starts the writer and reader
// tasks. `sign_in_link`, when given, receives the link an agent prints in place of JSON;
// `picks` name the notifications read from a few members (see `PeerPick`).
std::pair<JsonRpcPeer, PeerReceiver> spawn_peer(boost::asio::any_io_executor executor,
                                                process::UniqueFd child_stdin,
                                                process::UniqueFd child_stdout,
                                                std::function<void(std::string)> sign_in_link = {},
                                                std::vector<PeerPick> picks = {});

// Arrays and objects in a line from the child may nest this deep; a deeper line cannot be read.
inline constexpr std::size_t kMaxNesting = 1024;
// How the peer reads a whole line: nested up to kMaxNesting, a repeated key's last value wins.
inline constexpr util::JsonReadOptions kLineReadOptions{.max_depth = kMaxNesting,
                                                        .reject_duplicate_keys = false};

// Why a request's peer could not answer it: its process ended, or its input closed (with the
// error of the write that failed, when one did).
struct PeerGone {
  enum class Reason : std::uint8_t { Exited, StdinClosed };
  Reason reason = Reason::Exited;
  boost::system::error_code write_error = {};
};
// "app-server exited before responding", "app-server stdin closed", or "app-server stdin closed
// (<the write's error>)".
std::string to_string(const PeerGone& gone);

// Sends a request and awaits its reply (no time limit); the coroutine keeps its own copy of
// the handle. Failures are the protocol case with "<method>: <reason>": "app-server exited
// before responding", "app-server stdin closed" (a gone peer: `peer_gone` set and the
// `PeerGone` kept as the cause), "app-server reply unreadable: " with the JSON
// reader's message, its error kept as the cause (a line with this request's id and a "result" or
// "error" member that does not parse, for instance one nested deeper than `kMaxNesting` or cut at
// the line cap), or the child's error text.
boost::asio::awaitable<std::expected<boost::json::value, HarnessError>> request(
    JsonRpcPeer peer, std::string method, boost::json::value params);

// Ends the reader and writer now: the child's stdin and stdout ends are closed, waiting and
// later requests fail with "app-server exited before responding", frames still queued are
// dropped and the receiver yields `Closed` (messages not yet taken are dropped). The child
// process itself stays with the adapter.
void stop(const JsonRpcPeer& peer);
// Waits at most `limit` for the reader and writer to have ended; true when both have.
boost::asio::awaitable<bool> wait_stopped(JsonRpcPeer peer, std::chrono::milliseconds limit);

// Queues a notification ("params" left out when none); dropped silently once the writer ended.
void send_notification(const JsonRpcPeer& peer, std::string_view method,
                       std::optional<boost::json::value> params);
// Queues the result of a request the child sent.
void build_response(const JsonRpcPeer& peer, const boost::json::value& id,
                    boost::json::value result);
// Queues an error answer to a request the child sent.
void encode_response(const JsonRpcPeer& peer, const boost::json::value& id, std::int64_t code,
                     std::string_view message);

// True for the failures that mean the child is gone.
bool is_peer_gone(const HarnessError& error);

// The text of a received "error" member.
std::string error_text(const boost::json::value& error);
// A received "error" member as a reply: its text, and its code when the text names one.
HarnessError::PeerReply peer_reply(const boost::json::value& error);

// A response id as a request number, or none.
std::optional<std::uint64_t> response_id(const boost::json::value& id);

// Keeps a voice route installed; dropping it removes the route unless another replaced it.
class VoiceRouteGuard {
 public:
  VoiceRouteGuard(JsonRpcPeer peer, std::shared_ptr<std::atomic<bool>> lost)
      : peer_(std::move(peer)), lost_(std::move(lost)) {}
  VoiceRouteGuard(VoiceRouteGuard&&) = default;
  VoiceRouteGuard& operator=(VoiceRouteGuard&&) = default;
  ~VoiceRouteGuard();

 private:
  std::optional<JsonRpcPeer> peer_;
  std::shared_ptr<std::atomic<bool>> lost_;
};

// Installs `route`; the one that was there is closed.
VoiceRouteGuard install_voice_route(const JsonRpcPeer& peer, VoiceRoute route);

}  // namespace rovedizi::harness::jsonrpc

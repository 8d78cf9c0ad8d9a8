#pragma once

// The registry room's connector: each call asks the URL provider for the room's WebSocket URL,
// dials it under the 20 s deadline and starts the socket driver (15 s pings, 45 s lease, text
// codec) as a task of `tasks`; the session keeps the link's two queue ends. The driver ends
// when the session drops its ends, or when `tasks` cancels it.

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "rpc/bounded_queue.h"
#include "sync/socket/dial.h"
#include "sync/socket/driver.h"
#include "util/kept_error.h"
#include "util/task_tracker.h"

namespace rovedizi::sync::registry_room {

// Why a connection attempt or a join of the room failed. The provider's and the dial's errors
// are kept whole; `to_string` writes every text.
struct RoomError {
  enum class Case {
    Provider,            // the URL provider's own error, as it reads
    Dial,                // the WebSocket dial's error, as it reads
    ConnectTimeout,      // "connect timeout": the first dial ran out of its deadline
    HandshakeFailed,     // "registry handshake failed"
    Stopped,             // "registry room stopped"
    EndedBeforeJoining,  // "registry room ended before joining"
  };
  Case which = Case::HandshakeFailed;
  std::optional<util::KeptError> provider;  // Provider
  std::optional<socket::DialError> dial;    // Dial

  static RoomError of(Case which) { return {which, std::nullopt, std::nullopt}; }
  static RoomError of_provider(util::KeptError error) {
    return {Case::Provider, std::move(error), std::nullopt};
  }
  static RoomError of_dial(socket::DialError error) {
    return {Case::Dial, std::nullopt, std::move(error)};
  }
};

std::string to_string(const RoomError& error);

// The room's URL for one attempt, or the provider's own error.
using UrlProvider =
    std::function<boost::asio::awaitable<std::expected<std::string, util::KeptError>>()>;

// One connection's queues: texts to send, and texts received (exactly "pong" is dropped).
using Link = socket::Link;

// One connection attempt; the error is the provider's or the dial's (Provider, Dial).
// `tasks` must live on the caller's executor and outlive the driver.
boost::asio::awaitable<std::expected<Link, RoomError>> connect_socket(
    UrlProvider provider, util::TaskTracker* tasks, socket::DialOptions options = {});

}  // namespace rovedizi::sync::registry_room

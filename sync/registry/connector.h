#pragma once

// The registry room's connector: each call asks the URL provider for the room's WebSocket URL,
// dials it under the 20 s deadline and starts the socket driver (15 s pings, 45 s lease, text
// codec) as a task of `tasks`; the session keeps the link's two queue ends. The driver ends
// when the session drops its ends, or when `tasks` cancels it.

#include <expected>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "rpc/bounded_queue.h"
#include "sync/socket/dial.h"
#include "util/task_tracker.h"

namespace rovedizi::sync::registry {

// The room's URL for one attempt, or an error text passed on unchanged.
using UrlProvider =
    std::function<boost::asio::awaitable<std::expected<std::string, std::string>>()>;

// One connection's queues: texts to send, and texts received (exactly "pong" is dropped).
struct Link {
  rpc::QueueSender<std::string> outgoing;
  rpc::QueueReceiver<std::string> incoming;
};

// One connection attempt; the error is the provider's text or the dial error's display text.
// `tasks` must live on the caller's executor and outlive the driver.
boost::asio::awaitable<std::expected<Link, std::string>> connect_socket(
    UrlProvider provider, util::TaskTracker* tasks, socket::DialOptions options = {});

}  // namespace rovedizi::sync::registry

#pragma once

// The chat room's connector: each call takes a socket and then a dial admission from the sync
// budget (budget/sync_budget.h), asks the URL provider for the room's WebSocket URL, dials it
// under the 20 s deadline and starts the socket driver (15 s pings, 45 s lease, binary codec)
// as a task of `tasks`. The dial admission is given back once the dial ends; the socket
// admission goes with the socket task and is given back when it ends. A dial that failed for
// want of file descriptors pauses the budget. Cancelling a call (the room's connect deadline)
// gives back whatever it had taken. The URL carries the token, so it is never logged: dial
// errors name the host and port only.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "sync/chat_room/room.h"
#include "sync/socket/dial.h"

namespace rovedizi::sync::chat_room {

boost::asio::awaitable<std::expected<ChatLink, ChatClientError>> connect_chat_socket(
    Chat2UrlProvider provider, util::TaskTracker* tasks, socket::DialOptions options = {});

// A connector for ChatRoomInputs over connect_chat_socket; `tasks` must outlive it.
ChatConnector chat_connector(Chat2UrlProvider provider, util::TaskTracker* tasks);

}  // namespace rovedizi::sync::chat_room

#pragma once

// The session-activity tracker's terminal side: each chat's terminal activity goes onto the
// chat's session row, and each chat's lastSeenAt onto the terminals linked to it (so reports the
// user has seen stop counting). Runs on the engine thread, owned by the core's task tracker;
// ends when the activity or the chats channel closes.

#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/checkouts/terminals/terminal_registry.h"
#include "registry/chat_list.h"
#include "registry/chats.h"
#include "util/watch.h"

namespace rovedizi::sessions {

class SessionsEngine;

using ChatRows = std::shared_ptr<const registry::ChatList>;

// Every `pass` (10 s), a chat whose terminal reports working or blocked has its row's updatedAt
// refreshed (at most every 10 s), so a busy terminal keeps its chat's row live.
boost::asio::awaitable<void> run_session_activity(
    std::shared_ptr<SessionsEngine> engine, std::weak_ptr<terminals::TerminalRegistry> terminals,
    util::WatchReceiver<terminals::TerminalActivityList> activity,
    util::WatchReceiver<ChatRows> chats,
    std::chrono::milliseconds pass = std::chrono::milliseconds(10'000));

// The lastSeenAt of each of the `wanted` chats that the list holds, for
// TerminalRegistry::sync_seen_times (which clears the terminals of the chats left out). Only the
// chats that terminals are linked to are wanted, so a change of a long chat list costs a look per
// linked chat rather than a pass over the list.
std::vector<std::pair<std::string, std::optional<registry::TimePoint>>> chat_seen_times(
    const registry::ChatList& chats, const std::vector<std::string>& wanted);

}  // namespace rovedizi::sessions

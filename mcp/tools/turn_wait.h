#pragma once

// Following a chat's turn: its session row in the WatchSessions stream until the row shows
// the turn ended, then its transcript for the new assistant messages. Same executor rule as
// EngineLink.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "mcp/engine/lookups.h"
#include "mcp/tools/context.h"

namespace rovedizi::mcp::tools {

// `timeout_secs` at most 3600 seconds, 600 when not given.
std::chrono::seconds wait_limit(std::optional<std::uint64_t> timeout_secs);

// The row's status as "chatStatusAtSend" says it: working and awaitingInput older than 45
// seconds count as idle; "idle" without a row.
std::string status_at_send(const std::optional<boost::json::object>& row);

// Waits until the chat's turn ends or `limit` passes, and reports it: {outcome, status,
// sessionStatus, lastTurnOutcome, statusStale, terminalActivity, timedOut, pendingInput,
// replies}. With `require_new_turn` the row must show a turn after `baseline`.
engine::Lookup<boost::json::object> watch_session_status(
    std::shared_ptr<McpContext> context, engine::Row chat, std::chrono::seconds limit,
    std::vector<std::string> known_entry_ids, std::optional<boost::json::object> baseline,
    bool require_new_turn);

// The wait for the turn a send started; a wait that did not time out removes the send's entry.
engine::Lookup<boost::json::object> wait_for_sent_turn(std::shared_ptr<McpContext> context,
                                                       engine::Row chat, std::chrono::seconds limit,
                                                       std::shared_ptr<const PendingWait> pending);

}  // namespace rovedizi::mcp::tools

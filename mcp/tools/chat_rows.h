#pragma once

// The JSON rows the read tools answer with, built from engine snapshots. Pure.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "mcp/engine/lookups.h"
#include "proto/status.h"

namespace rovedizi::mcp::tools {

// The text as a JSON string, or null when there is none.
boost::json::value text_or_null(const std::optional<std::string>& text);

// The session row of a chat in a WatchSessions snapshot: the first on the chat's own device,
// else the latest updated (a later row wins a tie); none without a row of the chat.
std::optional<boost::json::object> session_row_for(const boost::json::value& sessions,
                                                   const engine::Row& chat);
// The chat's turn status word ("working", "awaitingInput", "errored", "completed", "idle")
// from its row and its session row (none without one) at `now`; a stale row counts as idle.
std::string turn_status_word(const engine::Row& chat, const boost::json::object* session,
                             std::chrono::system_clock::time_point now);
// A working or awaiting-input row updated more than 45 seconds before `now`.
bool is_row_stale(const boost::json::object& session, std::chrono::system_clock::time_point now);

boost::json::object format_chat_row(const engine::Row& chat, const std::vector<engine::Row>& spaces,
                                    const boost::json::value& sessions,
                                    std::chrono::system_clock::time_point now);

// True when the device is this one or was seen at most 70 seconds before `now`.
bool is_device_online(const engine::Row& device, std::string_view local_id,
                      std::chrono::system_clock::time_point now);
// A time member written again in UTC with "Z" (fractions in threes, only when not zero), or
// null when the row has none.
boost::json::value time_or_null(const engine::Row& row, std::string_view key);
boost::json::object format_device_row(const engine::Row& device, std::string_view local_id,
                                      std::chrono::system_clock::time_point now);
// {"id", "name", "path", "deviceId", "deviceName", "git"}.
boost::json::object format_project_row(const engine::Row& space,
                                       const std::vector<engine::Row>& devices);

// A member holding an RFC 3339 time, or none when it is missing or does not read.
std::optional<proto::StatusTime> row_time(const boost::json::object& row, std::string_view key);
// The activity fields of a WatchSessions row, for the status rules.
proto::SessionActivity session_activity(const boost::json::object& row);

}  // namespace rovedizi::mcp::tools

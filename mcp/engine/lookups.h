#pragma once

// Fresh snapshots of the engine's chats, devices and projects, and the lookups that turn an
// agent's loose reference (an id, an id prefix, a title, a name, a path) into one record.
// Nothing is cached between calls. Same executor rule as EngineLink.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "mcp/engine/engine_link.h"
#include "mcp/engine/tool_error.h"
#include "util/json_error.h"

namespace rovedizi::mcp::engine {

template <class T>
using Lookup = boost::asio::awaitable<std::expected<T, ToolError>>;

// Rows as the engine sends them (registry rows with camelCase members).
using Row = boost::json::object;

// The first item of a Watch stream within 15 seconds.
Lookup<boost::json::value> await_first_snapshot(EngineLink& link, std::string method,
                                                boost::json::value params);
Lookup<std::string> fetch_local_device_id(EngineLink& link);
Lookup<std::vector<Row>> list_chats(EngineLink& link);
Lookup<std::vector<Row>> list_devices(EngineLink& link);
Lookup<std::vector<Row>> list_spaces(EngineLink& link);
// Each reads its Watch stream's first item and checks every row of it: a row that does not
// read fails the snapshot with "<method>: unexpected shape" and the reader's error.
// The first WatchSessions item, as it came, once its rows read.
Lookup<boost::json::value> fetch_sessions_snapshot(EngineLink& link);
// Why a WatchSessions item does not read as session rows, or none when it does.
std::optional<util::JsonError> session_rows_error(const boost::json::value& item);

// The first 8 characters of a chat id, or the whole id when shorter.
std::string short_id(std::string_view id);
// Between double quotes, with quotes, backslashes and control characters escaped.
std::string quote_text(std::string_view text);
// A text member of a row, or nothing.
std::optional<std::string> text_of(const Row& row, std::string_view key);

// Pure forms of the lookups, over rows already fetched.
std::expected<Row, ToolError> match_chat(const std::vector<Row>& chats, std::string_view text);
std::expected<std::string, ToolError> match_device(const std::vector<Row>& devices,
                                                   std::string_view text);

Lookup<Row> resolve_chat(EngineLink& link, std::string_view text);
// The device's id; without a reference (or a blank one) this engine's device.
Lookup<std::string> resolve_device(EngineLink& link, std::optional<std::string> text);
struct ProjectChoice {
  std::optional<Row> project;
  std::string device_id;
};
Lookup<ProjectChoice> resolve_project(EngineLink& link, std::optional<std::string> project,
                                      std::optional<std::string> device);

}  // namespace rovedizi::mcp::engine

#pragma once

// The rows of the WatchChats, WatchDevices, WatchSpaces and WatchSessions streams as another
// engine sends them: each table's members and how each reads. A reader of such a stream checks
// every row of an item against its table; one row that does not read makes the whole item
// unreadable. Members a table does not name are left alone.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "util/json_error.h"

namespace rovedizi::rpc::watch_rows {

// How a row's member reads: required members fail when absent; optional ones may be absent or
// null; a member with a default takes it only when absent.
enum class Member : std::uint8_t {
  Text,
  OptText,
  Time,  // an RFC 3339 date-time text
  OptTime,
  Flag,  // a boolean, false when absent
  OptObject,
  OptCount,  // an unsigned 32-bit number
  Count,     // the same, 0 when absent
  TextList,  // an array of texts, empty when absent
  SessionStatus,
};
struct Field {
  std::string_view key;
  Member member;
};

inline constexpr Field kChatFields[] = {
    {"id", Member::Text},
    {"deviceId", Member::Text},
    {"title", Member::OptText},
    {"archived", Member::Flag},
    {"cwd", Member::OptText},
    {"branch", Member::OptText},
    {"checkoutId", Member::OptText},
    {"sourceContext", Member::OptObject},
    {"config", Member::OptObject},
    {"lastMessagePreview", Member::OptText},
    {"lastMessageAt", Member::OptTime},
    {"createdAt", Member::Time},
    {"harnessSessionId", Member::OptText},
    {"harnessSessionCwd", Member::OptText},
    {"harnessSessionHarness", Member::OptText},
    {"spaceId", Member::OptText},
    {"lastSeenAt", Member::OptTime},
    {"roomGen", Member::OptCount},
    {"parentChatId", Member::OptText},
};

inline constexpr Field kDeviceFields[] = {
    {"id", Member::Text},
    {"name", Member::Text},
    {"platform", Member::Text},
    {"lastSeenAt", Member::OptTime},
    {"createdAt", Member::OptTime},
    {"version", Member::OptText},
    {"cursorSdkVersion", Member::OptText},
    {"capabilities", Member::TextList},
};

inline constexpr Field kSpaceFields[] = {
    {"id", Member::Text},
    {"deviceId", Member::Text},
    {"path", Member::Text},
    {"name", Member::OptText},
    {"gitDetected", Member::Flag},
    {"gitCheckedAt", Member::OptTime},
    {"checkoutId", Member::OptText},
    {"repositoryId", Member::OptText},
    {"githubRepo", Member::OptText},
    {"createdAt", Member::Time},
};

inline constexpr Field kSessionFields[] = {
    {"chatId", Member::Text},
    {"deviceId", Member::Text},
    {"status", Member::SessionStatus},
    {"updatedAt", Member::Time},
    {"lastCompletedTurn", Member::OptText},
    {"lastTurnOutcome", Member::OptObject},
    {"terminalActivity", Member::OptObject},
    {"startedAt", Member::OptTime},
    {"runningSubagents", Member::Count},
};

// Why `row`'s member `field` does not read, or none.
std::optional<util::JsonError> check_member(const boost::json::object& row, const Field& field);

// The rows of one item, each checked against `fields`; one row that does not read fails all.
// `record` names the row type in the error of an element that is not an object.
std::expected<std::vector<boost::json::object>, util::JsonError> read_rows(
    const boost::json::value& item, std::span<const Field> fields, std::string_view record);

}  // namespace rovedizi::rpc::watch_rows

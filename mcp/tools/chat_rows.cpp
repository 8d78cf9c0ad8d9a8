#include "mcp/tools/chat_rows.h"

#include <array>

#include "mcp/tools/harness_catalog.h"
#include "proto/path_rules.h"
#include "util/json_fields.h"
#include "util/time.h"

namespace rovedizi::mcp::tools {
namespace json = boost::json;
using engine::text_of;

using util::json_fields::member_or_null;

json::value text_or_null(const std::optional<std::string>& text) {
  return text ? json::value(json::string(*text)) : json::value();
}

std::optional<json::object> session_row_for(const json::value& sessions, const engine::Row& chat) {
  const json::array* rows = sessions.if_array();
  if (!rows && sessions.is_object()) {
    for (const auto& member : sessions.as_object()) {
      if (member.value().is_array()) rows = &member.value().as_array();
    }
  }
  if (!rows) return std::nullopt;
  const auto id = text_of(chat, "id");
  const auto device = text_of(chat, "deviceId");
  const json::object* latest = nullptr;
  std::optional<proto::StatusTime> latest_at;
  for (const auto& element : *rows) {
    if (!element.is_object() || text_of(element.as_object(), "chatId") != id) continue;
    const auto& row = element.as_object();
    if (device && text_of(row, "deviceId") == device) return row;
    const auto at = row_time(row, "updatedAt");
    if (!latest || (at && (!latest_at || *at >= *latest_at))) {
      latest = &row;
      latest_at = at;
    }
  }
  return latest ? std::optional<json::object>(*latest) : std::nullopt;
}

std::string turn_status_word(const engine::Row& chat, const json::object* session,
                             std::chrono::system_clock::time_point now) {
  const auto parent = text_of(chat, "parentChatId");
  const auto id = text_of(chat, "id").value_or("");
  const proto::ChatActivity activity{
      id, parent ? std::optional<std::string_view>(*parent) : std::nullopt,
      row_time(chat, "lastMessageAt"), row_time(chat, "lastSeenAt")};
  std::optional<proto::SessionActivity> live;
  if (session) live = session_activity(*session);
  return std::string(proto::status_word(proto::sidebar_status(activity, live, now)));
}

bool is_row_stale(const json::object& session, std::chrono::system_clock::time_point now) {
  return proto::is_status_stale(session_activity(session), now);
}

json::object format_chat_row(const engine::Row& chat, const std::vector<engine::Row>& spaces,
                             const json::value& sessions,
                             std::chrono::system_clock::time_point now) {
  const auto id = text_of(chat, "id").value_or("");
  const engine::Row* space = nullptr;
  if (auto space_id = text_of(chat, "spaceId")) {
    for (const auto& candidate : spaces) {
      if (text_of(candidate, "id") == space_id) {
        space = &candidate;
        break;
      }
    }
  }
  const auto session_row = session_row_for(sessions, chat);
  const json::object* session = session_row ? &*session_row : nullptr;
  const json::object* config = nullptr;
  if (const auto* found = chat.if_contains("config"); found && found->is_object())
    config = &found->as_object();

  json::object row;
  row["id"] = id;
  row["title"] = text_or_null(text_of(chat, "title"));
  if (space) {
    const auto path = text_of(*space, "path").value_or("");
    row["project"] = json::object{{"id", text_of(*space, "id").value_or("")},
                                  {"name", proto::display_name(text_of(*space, "name"), path)},
                                  {"path", path}};
  } else {
    row["project"] = nullptr;
  }
  row["deviceId"] = text_or_null(text_of(chat, "deviceId"));
  auto cwd = text_of(chat, "cwd");
  if (!cwd && space) cwd = text_of(*space, "path");
  row["cwd"] = text_or_null(cwd);
  row["branch"] = text_or_null(text_of(chat, "branch"));
  row["harness"] = config ? text_or_null(text_of(*config, "harness")) : json::value();
  row["model"] = config ? text_or_null(text_of(*config, "model")) : json::value();
  row["reasoning"] = config ? text_or_null(text_of(*config, "reasoning")) : json::value();
  const auto* archived = chat.if_contains("archived");
  row["archived"] = archived && archived->is_bool() && archived->as_bool();
  row["parentChatId"] = text_or_null(text_of(chat, "parentChatId"));
  row["status"] = turn_status_word(chat, session, now);
  row["sessionStatus"] = session ? text_or_null(text_of(*session, "status")) : json::value();
  row["statusStale"] = session && is_row_stale(*session, now);
  row["lastTurnOutcome"] = session ? member_or_null(*session, "lastTurnOutcome") : json::value();
  row["terminalActivity"] = session ? member_or_null(*session, "terminalActivity") : json::value();
  json::value age;
  if (session) {
    age = 0;
    if (auto updated = text_of(*session, "updatedAt")) {
      if (auto at = util::parse_rfc3339(*updated); at && *at < now)
        age = std::chrono::duration_cast<std::chrono::seconds>(now - *at).count();
    }
  }
  row["statusAgeSecs"] = age;
  row["lastMessageAt"] = text_or_null(text_of(chat, "lastMessageAt"));
  row["lastMessagePreview"] = text_or_null(text_of(chat, "lastMessagePreview"));
  row["createdAt"] = text_or_null(text_of(chat, "createdAt"));
  return row;
}

bool is_device_online(const engine::Row& device, std::string_view local_id,
                      std::chrono::system_clock::time_point now) {
  if (text_of(device, "id") == local_id) return true;
  const auto seen = text_of(device, "lastSeenAt");
  if (!seen) return false;
  const auto at = util::parse_rfc3339(*seen);
  // Whole seconds, truncated: 70.9 seconds ago is still online.
  return at && std::chrono::duration_cast<std::chrono::seconds>(now - *at).count() <= 70;
}

json::value time_or_null(const engine::Row& row, std::string_view key) {
  const auto at = row_time(row, key);
  if (!at) return json::value();
  return json::string(util::format_rfc3339_utc(*at, util::FractionDigits::InThrees));
}

json::object format_device_row(const engine::Row& device, std::string_view local_id,
                               std::chrono::system_clock::time_point now) {
  json::object row;
  row["id"] = text_of(device, "id").value_or("");
  row["name"] = text_of(device, "name").value_or("");
  row["platform"] = text_of(device, "platform").value_or("");
  row["local"] = text_of(device, "id") == local_id;
  row["online"] = is_device_online(device, local_id, now);
  row["lastSeenAt"] = time_or_null(device, "lastSeenAt");
  row["version"] = text_or_null(text_of(device, "version"));
  return row;
}

std::optional<proto::StatusTime> row_time(const json::object& row, std::string_view key) {
  const auto text = text_of(row, key);
  if (!text) return std::nullopt;
  auto at = util::parse_rfc3339(*text);
  return at ? std::optional<proto::StatusTime>(*at) : std::nullopt;
}

proto::SessionActivity session_activity(const json::object& row) {
  proto::SessionActivity activity;
  activity.status = proto::session_status_from_word(text_of(row, "status").value_or("idle"))
                        .value_or(proto::SessionStatus::Idle);
  activity.updated_at = row_time(row, "updatedAt").value_or(proto::StatusTime{});
  if (const auto* terminal = row.if_contains("terminalActivity");
      terminal && terminal->is_object()) {
    constexpr std::array<std::string_view, 5> kStates = {"idle", "working", "done", "blocked",
                                                         "error"};
    const auto state = text_of(terminal->as_object(), "state").value_or("idle");
    proto::TerminalReport report;
    for (std::size_t i = 0; i < kStates.size(); ++i) {
      if (kStates[i] == state) report.state = static_cast<proto::TerminalProgramState>(i);
    }
    report.updated_at = row_time(terminal->as_object(), "updatedAt").value_or(activity.updated_at);
    activity.terminal_activity = report;
  }
  if (const auto* last = row.if_contains("lastTurnOutcome"); last && last->is_object()) {
    const auto status = text_of(last->as_object(), "status").value_or("");
    if (status == "completed") activity.last_turn_outcome = proto::TurnOutcomeStatus::Completed;
    if (status == "interrupted") activity.last_turn_outcome = proto::TurnOutcomeStatus::Interrupted;
    if (status == "errored") activity.last_turn_outcome = proto::TurnOutcomeStatus::Errored;
  }
  return activity;
}

json::object format_project_row(const engine::Row& space, const std::vector<engine::Row>& devices) {
  const auto path = text_of(space, "path").value_or("");
  const auto device_id = text_of(space, "deviceId").value_or("");
  json::value device_name;
  for (const auto& device : devices) {
    if (text_of(device, "id") == device_id) device_name = text_or_null(text_of(device, "name"));
  }
  json::object row;
  row["id"] = text_of(space, "id").value_or("");
  row["name"] = proto::display_name(text_of(space, "name"), path);
  row["path"] = path;
  row["deviceId"] = device_id;
  row["deviceName"] = device_name;
  row["git"] = flag(space, "gitDetected", false);
  return row;
}

}  // namespace rovedizi::mcp::tools

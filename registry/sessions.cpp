/*
 * Turns rows of the "devices" and "sessions" tables into typed values, and session values back
 * into row fields. A listing hands decode_device or decode_session to list_typed; the small
 * readers for nested records serve decode_session. Writing runs the other way: write_session_row
 * checks that the chat exists, then session_row_fields builds the fields with the help of the two
 * serialize() methods. Both directions share the word tables, so an enum value is read and written
 * as the same text. list_all gathers devices, spaces, chats and sessions, with or without a cache.
 */
#include "registry/sessions.h"

#include <array>

#include "registry/typed_rows.h"
#include "util/json_fields.h"

namespace rovedizi::registry {

namespace jf = util::json_fields;
using util::JsonError;

namespace {

// In these five tables a word's position is the numeric value of its enum: word() casts an index
// to the enum, and the writers index with the enum. The order on both sides has to stay the same.
// For instance "gaveUp" stands at index 2 of kLimitState, and LimitWaitState::GaveUp is 2.
constexpr std::array<std::string_view, 4> kSessionStatus = {"idle", "working", "awaitingInput",
                                                            "errored"};
constexpr std::array<std::string_view, 3> kTurnStatus = {"completed", "interrupted", "errored"};
constexpr std::array<std::string_view, 5> kLimitState = {"waiting", "noResetTime", "gaveUp",
                                                         "overdue", "failed"};
constexpr std::array<std::string_view, 5> kProgramState = {"idle", "working", "done", "blocked",
                                                           "error"};
constexpr std::array<std::string_view, 3> kProgramKind = {"permission", "question", "auth"};

// Reads a required enum field. An absent key is an error at once, while a key that is present,
// even one holding null, goes to read_word to be matched. "question" is found at index 1 of
// kProgramKind and so becomes ProgramKind::Question.
template <class E, std::size_t N>
std::expected<E, util::JsonError> word(const boost::json::object& o, std::string_view key,
                                       const std::array<std::string_view, N>& words) {
  const auto* v = o.if_contains(key);
  if (!v) return std::unexpected(util::missing_field(key));
  auto index = in_key(key, jf::read_word(*v, words));
  if (!index) return std::unexpected(index.error());
  return static_cast<E>(*index);
}

// For the times inside nested records, which are stored in the form read_date_time takes. A
// session row's own startedAt and updatedAt are numbers of milliseconds and are read differently.
std::expected<TimePoint, util::JsonError> req_date_time(const boost::json::object& o,
                                                        std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return std::unexpected(util::missing_field(key));
  return in_key(key, read_date_time(*v));
}

// Absence is a success that holds an empty optional. A value that is there but cannot be read is
// still an error, so a malformed time is not mistaken for no time.
std::expected<std::optional<TimePoint>, util::JsonError> opt_date_time(const boost::json::object& o,
                                                                       std::string_view key) {
  const auto* v = jf::find(o, key);
  if (!v) return std::optional<TimePoint>{};
  auto time = in_key(key, read_date_time(*v));
  if (!time) return std::unexpected(time.error());
  return std::optional<TimePoint>(*time);
}

std::expected<LimitWait, util::JsonError> read_limit(const boost::json::value& v) {
  auto object = jf::as_object(v, "struct LimitWait");
  if (!object) return std::unexpected(object.error());
  LimitWait limit;
  // The reset time may be missing whatever the state is; the two fields are not checked against
  // each other.
  REGISTRY_READ(limit.resets_at, opt_date_time(**object, "resetsAt"));
  REGISTRY_READ(limit.state, word<LimitWaitState>(**object, "state", kLimitState));
  return limit;
}

std::expected<NativeTurnOutcome, util::JsonError> read_outcome(const boost::json::value& v) {
  auto object = jf::as_object(v, "struct NativeTurnOutcome");
  if (!object) return std::unexpected(object.error());
  const boost::json::object& o = **object;
  NativeTurnOutcome outcome;
  REGISTRY_READ(outcome.status, word<NativeTurnStatus>(o, "status", kTurnStatus));
  REGISTRY_READ(outcome.finished_at, req_date_time(o, "finishedAt"));
  if (const auto* limit = jf::find(o, "limit")) {
    REGISTRY_READ(outcome.limit, in_key("limit", read_limit(*limit)));
  }
  return outcome;
}

std::expected<ProgramStatus, util::JsonError> read_report(const boost::json::value& v) {
  auto object = jf::as_object(v, "struct ProgramStatus");
  if (!object) return std::unexpected(object.error());
  const boost::json::object& o = **object;
  ProgramStatus report;
  REGISTRY_READ(report.id, jf::req_string(o, "id"));
  REGISTRY_READ(report.state, word<ProgramState>(o, "state", kProgramState));
  // word() reports an absent key as an error, so this look-up first is what makes the kind
  // optional.
  if (jf::find(o, "kind")) {
    REGISTRY_READ(report.kind, word<ProgramKind>(o, "kind", kProgramKind));
  }
  // Read into a wide type with 255 as the bound, the largest value of std::uint8_t, so that the
  // narrowing cast below keeps the number.
  std::optional<std::uint64_t> progress;
  REGISTRY_READ(progress, opt_count(o, "progress", 255));
  if (progress) report.progress = static_cast<std::uint8_t>(*progress);
  REGISTRY_READ(report.app, in_key("app", jf::opt_string(o, "app")));
  REGISTRY_READ(report.title, in_key("title", jf::opt_string(o, "title")));
  REGISTRY_READ(report.message, in_key("message", jf::opt_string(o, "message")));
  return report;
}

std::expected<TerminalActivity, util::JsonError> read_activity(const boost::json::value& v) {
  auto object = jf::as_object(v, "struct TerminalActivity");
  if (!object) return std::unexpected(object.error());
  const boost::json::object& o = **object;
  TerminalActivity activity;
  REGISTRY_READ(activity.terminal_id, jf::req_string(o, "terminalId"));
  // Looked up by hand because read_report takes the value itself and has no key to name when the
  // field is missing.
  const auto* report = o.if_contains("report");
  if (!report) return std::unexpected(util::missing_field("report"));
  REGISTRY_READ(activity.report, in_key("report", read_report(*report)));
  REGISTRY_READ(activity.updated_at, req_date_time(o, "updatedAt"));
  return activity;
}

}  // namespace

// The enum value is used directly as an index, so it has to lie in the range 0 to 3.
boost::json::value session_status_str(SessionStatus status) {
  return boost::json::value(kSessionStatus[static_cast<std::size_t>(status)]);
}

// An absent limit or reset time is left out of the object instead of being written as null.
// read_outcome takes the missing keys back as empty optionals, so the record survives a round
// trip.
boost::json::object NativeTurnOutcome::serialize() const {
  boost::json::object o;
  o["status"] = kTurnStatus[static_cast<std::size_t>(status)];
  o["finishedAt"] = format_date_time(finished_at);
  if (limit) {
    boost::json::object l;
    if (limit->resets_at) l["resetsAt"] = format_date_time(*limit->resets_at);
    l["state"] = kLimitState[static_cast<std::size_t>(limit->state)];
    o["limit"] = std::move(l);
  }
  return o;
}

// The inverse of read_activity. Optional fields are tested for presence, not for value: a progress
// of 0 is written as 0, while an unset progress leaves the key out.
boost::json::object TerminalActivity::serialize() const {
  boost::json::object r;
  r["id"] = report.id;
  r["state"] = kProgramState[static_cast<std::size_t>(report.state)];
  if (report.kind) r["kind"] = kProgramKind[static_cast<std::size_t>(*report.kind)];
  if (report.progress) r["progress"] = *report.progress;
  if (report.app) r["app"] = *report.app;
  if (report.title) r["title"] = *report.title;
  if (report.message) r["message"] = *report.message;
  boost::json::object o;
  o["terminalId"] = terminal_id;
  o["report"] = std::move(r);
  o["updatedAt"] = format_date_time(updated_at);
  return o;
}

// A device needs its id, name and platform. The times, the version and the SDK version may be
// missing.
std::expected<Device, util::JsonError> decode_device(const boost::json::object& o) {
  Device device;
  REGISTRY_READ(device.id, jf::req_string(o, "id"));
  REGISTRY_READ(device.name, jf::req_string(o, "name"));
  REGISTRY_READ(device.platform, jf::req_string(o, "platform"));
  // Holds one time at a time: the second read overwrites it, so last_seen_at has to be set before
  // createdAt is read.
  std::optional<std::int64_t> ms;
  REGISTRY_READ(ms, in_key("lastSeenAt", jf::opt_i64(o, "lastSeenAt")));
  device.last_seen_at = time_from_millis(ms);
  REGISTRY_READ(ms, in_key("createdAt", jf::opt_i64(o, "createdAt")));
  device.created_at = time_from_millis(ms);
  REGISTRY_READ(device.version, in_key("version", jf::opt_string(o, "version")));
  // Kept aside until both versions are known. With version "2.1" and an engine version of "2.0",
  // or with either of them missing, cursor_sdk_version stays empty even though the row holds one.
  std::optional<std::string> sdk;
  std::optional<std::string> sdk_engine;
  REGISTRY_READ(sdk, in_key("cursorSdkVersion", jf::opt_string(o, "cursorSdkVersion")));
  REGISTRY_READ(sdk_engine,
                in_key("cursorSdkEngineVersion", jf::opt_string(o, "cursorSdkEngineVersion")));
  REGISTRY_READ(device.capabilities,
                in_key("capabilities", jf::string_list(o, "capabilities", false)));
  // An SDK version written by another engine version than the one in `version` is stale.
  if (device.version && sdk_engine && *device.version == *sdk_engine) {
    device.cursor_sdk_version = std::move(sdk);
  }
  return device;
}

// The chat id, device id and status are required. The fields after them fall back to an empty
// optional or to zero when absent, so a row that holds just the first three still decodes.
std::expected<Session, util::JsonError> decode_session(const boost::json::object& o) {
  Session session;
  REGISTRY_READ(session.chat_id, jf::req_string(o, "chatId"));
  REGISTRY_READ(session.device_id, jf::req_string(o, "deviceId"));
  REGISTRY_READ(session.status, word<SessionStatus>(o, "status", kSessionStatus));
  REGISTRY_READ(session.last_completed_turn,
                in_key("lastCompletedTurn", jf::opt_string(o, "lastCompletedTurn")));
  if (const auto* outcome = jf::find(o, "lastTurnOutcome")) {
    REGISTRY_READ(session.last_turn_outcome, in_key("lastTurnOutcome", read_outcome(*outcome)));
  }
  if (const auto* activity = jf::find(o, "terminalActivity")) {
    REGISTRY_READ(session.terminal_activity, in_key("terminalActivity", read_activity(*activity)));
  }
  std::optional<std::int64_t> started;
  REGISTRY_READ(started, in_key("startedAt", jf::opt_i64(o, "startedAt")));
  session.started_at = time_from_millis(started);
  // Session::updated_at is not optional, so a row without the field gets the time of millisecond
  // 0, which sorts as older than any later update.
  std::int64_t updated = 0;
  REGISTRY_READ(updated, in_key("updatedAt", i64_or(o, "updatedAt", 0)));
  session.updated_at = time_from_millis(updated);
  // The bound 0xffffffff is the largest std::uint32_t, which keeps the cast below from cutting the
  // count; the last argument is the count for a row without the field.
  std::uint64_t subagents = 0;
  REGISTRY_READ(subagents, count_or(o, "runningSubagents", 0xffffffffu, 0));
  session.running_subagents = static_cast<std::uint32_t>(subagents);
  return session;
}

std::vector<Device> list_devices(const Registry& registry, TypedCache<Device>* cache) {
  return list_typed<Device>(registry, "devices", decode_device, &Device::id, cache);
}

// Sessions are keyed by chat id because write_session_row uses that id as the row id; a chat
// therefore has at most one session row.
std::vector<Session> list_sessions(const Registry& registry, TypedCache<Session>* cache) {
  return list_typed<Session>(registry, "sessions", decode_session, &Session::chat_id, cache);
}

// Without a cache the parts get null pointers. The test stands before each member access because
// the address of a member may not be taken through a null pointer.
RegistryTables list_all(const Registry& registry, TablesCache* cache) {
  RegistryTables tables;
  tables.devices = list_devices(registry, cache ? &cache->devices : nullptr);
  tables.spaces = list_spaces(registry, cache ? &cache->spaces : nullptr);
  // The two listings return different types: the cached one already yields shared rows, the plain
  // one is wrapped into a ChatList to match.
  tables.chats = cache ? list_chat_rows(registry, cache->chats) : ChatList(list_chats(registry));
  tables.sessions = list_sessions(registry, cache ? &cache->sessions : nullptr);
  return tables;
}

// The keys and forms here must stay in step with decode_session: plain milliseconds for the
// session's own times, nested objects for the outcome and the activity.
FieldMap session_row_fields(const Session& session) {
  FieldMap set;
  set["chatId"] = session.chat_id;
  set["deviceId"] = session.device_id;
  set["status"] = session_status_str(session.status);
  set["lastCompletedTurn"] = text_or_null(session.last_completed_turn);
  // Both branches are wrapped in a value because an object and nullptr have no common type for the
  // conditional operator.
  set["lastTurnOutcome"] = session.last_turn_outcome
                               ? boost::json::value(session.last_turn_outcome->serialize())
                               : boost::json::value(nullptr);
  set["terminalActivity"] = session.terminal_activity
                                ? boost::json::value(session.terminal_activity->serialize())
                                : boost::json::value(nullptr);
  set["startedAt"] = millis_or_null(session.started_at);
  set["updatedAt"] = millis_from_time(session.updated_at);
  set["runningSubagents"] = session.running_subagents;
  return set;
}

// The lock held by the caller covers the check and the write together, so the chat cannot be
// deleted between them. On false nothing has been written.
bool write_session_row(Registry& registry, const Session& session) {
  if (!row_exists(registry, "chats", session.chat_id)) return false;
  write_field(registry, "sessions", session.chat_id, OpKind::Upsert, session_row_fields(session));
  return true;
}

}  // namespace rovedizi::registry

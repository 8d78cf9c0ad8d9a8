#pragma once

// The typed rows of the tables "devices" and "sessions", the records nested in a session row
// with their JSON forms, and the read of all four typed tables in one pass. Every function
// runs under the registry's lock.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "proto/status.h"
#include "registry/chat_list.h"
#include "registry/chats.h"
#include "registry/registry.h"
#include "registry/typed_fields.h"
#include "util/json_error.h"

namespace rovedizi::registry {

struct Device {
  std::string id;
  std::string name;
  std::string platform;
  std::optional<TimePoint> last_seen_at;
  std::optional<TimePoint> created_at;
  std::optional<std::string> version;
  // Only when the engine that wrote it is the version in `version`.
  std::optional<std::string> cursor_sdk_version;
  std::vector<std::string> capabilities;

  bool operator==(const Device&) const = default;
};

using SessionStatus = proto::SessionStatus;
using NativeTurnStatus = proto::TurnOutcomeStatus;
using ProgramState = proto::TerminalProgramState;
enum class LimitWaitState : std::uint8_t { Waiting, NoResetTime, GaveUp, Overdue, Failed };
enum class ProgramKind : std::uint8_t { Permission, Question, Auth };

struct LimitWait {
  std::optional<TimePoint> resets_at;
  LimitWaitState state = LimitWaitState::Waiting;
  bool operator==(const LimitWait&) const = default;
};

struct NativeTurnOutcome {
  NativeTurnStatus status = NativeTurnStatus::Completed;
  TimePoint finished_at;
  std::optional<LimitWait> limit;

  boost::json::object serialize() const;
  bool operator==(const NativeTurnOutcome&) const = default;
};

struct ProgramStatus {
  std::string id;
  ProgramState state = ProgramState::Idle;
  std::optional<ProgramKind> kind;
  std::optional<std::uint8_t> progress;
  std::optional<std::string> app;
  std::optional<std::string> title;
  std::optional<std::string> message;
  bool operator==(const ProgramStatus&) const = default;
};

struct TerminalActivity {
  std::string terminal_id;
  ProgramStatus report;
  TimePoint updated_at;

  boost::json::object serialize() const;
  bool operator==(const TerminalActivity&) const = default;
};

struct Session {
  std::string chat_id;
  std::string device_id;
  SessionStatus status = SessionStatus::Idle;
  std::optional<std::string> last_completed_turn;
  std::optional<NativeTurnOutcome> last_turn_outcome;
  std::optional<TerminalActivity> terminal_activity;
  std::optional<TimePoint> started_at;
  TimePoint updated_at;
  std::uint32_t running_subagents = 0;

  bool operator==(const Session&) const = default;
};

struct RegistryTables {
  std::vector<Device> devices;
  std::vector<Space> spaces;
  ChatList chats;  // with a cache, rows shared with the cache's earlier listings
  std::vector<Session> sessions;
};

boost::json::value session_status_str(SessionStatus status);

std::expected<Device, util::JsonError> decode_device(const boost::json::object& fields);
std::expected<Session, util::JsonError> decode_session(const boost::json::object& fields);

std::vector<Device> list_devices(const Registry& registry, TypedCache<Device>* cache = nullptr);
std::vector<Session> list_sessions(const Registry& registry, TypedCache<Session>* cache = nullptr);
// The typed rows of every table a listing kept for the next one (typed_cache.h).
struct TablesCache {
  TypedCache<Device> devices;
  TypedCache<Space> spaces;
  TypedCache<Chat> chats;
  TypedCache<Session> sessions;
};

RegistryTables list_all(const Registry& registry, TablesCache* cache = nullptr);

// The nine fields of a session row, all named so that a null clears what an earlier write
// set.
FieldMap session_row_fields(const Session& session);
// Writes the session as one upsert of its row (id: the chat id) in "sessions", only while the
// chat's row exists: a status write that lands after the chat was deleted must not bring its
// session row back. True when written.
bool write_session_row(Registry& registry, const Session& session);

}  // namespace rovedizi::registry

#include "chat_doc/session_command.h"

#include <array>
#include <limits>

#include <spdlog/spdlog.h>
#include <boost/json/object.hpp>

#include "chat_doc/crdt_access.h"
#include "chat_doc/meta.h"
#include "crdt/value.h"
#include "util/json_depth.h"
#include "util/json_fields.h"

namespace rovedizi::chat_doc {
namespace {

namespace jf = util::json_fields;
namespace ca = crdt_access;

constexpr std::array<std::string_view, 6> kStatusWords = {"pending", "applied",    "rejected",
                                                          "expired", "superseded", "cancelled"};

boost::json::value value_or_null(const std::optional<std::string>& v) {
  if (v) return boost::json::value(*v);
  return nullptr;
}

std::expected<std::optional<CommandBasedOn>, util::JsonError> read_based_on(
    const boost::json::object& o) {
  const boost::json::value* v = jf::find(o, "basedOn");
  if (v == nullptr) return std::optional<CommandBasedOn>{};
  auto ob = jf::as_object(*v, "struct CommandBasedOn");
  if (!ob) return std::unexpected(ob.error());
  auto turn = jf::opt_string(**ob, "turnId");
  if (!turn) return std::unexpected(turn.error());
  auto frontier = jf::opt_string(**ob, "frontier");
  if (!frontier) return std::unexpected(frontier.error());
  return std::optional<CommandBasedOn>(CommandBasedOn{std::move(*turn), std::move(*frontier)});
}

std::expected<std::optional<AgentOrigin>, util::JsonError> read_agent(
    const boost::json::object& o) {
  const boost::json::value* v = jf::find(o, "agent");
  if (v == nullptr) return std::optional<AgentOrigin>{};
  auto ob = jf::as_object(*v, "struct AgentOrigin");
  if (!ob) return std::unexpected(ob.error());
  auto device = jf::req_string(**ob, "deviceId");
  if (!device) return std::unexpected(device.error());
  auto chat = jf::opt_string(**ob, "chatId");
  if (!chat) return std::unexpected(chat.error());
  return std::optional<AgentOrigin>(AgentOrigin{std::move(*device), std::move(*chat)});
}

using Result = std::expected<void, crdt::DocError>;

// A command whose payload nests deeper than the document holds is refused before any of its
// keys is written, so no half-written entry is left behind.
Result fits(const SessionCommandEntry& e) {
  if (util::json_nests_within(SessionCommandPayload::serialize(e.payload), crdt::kMaxValueDepth))
    return {};
  return std::unexpected(
      crdt::DocError::crdt(crdt::CrdtError{crdt::CrdtErrorCode::too_deep, "command payload"}));
}

// Writes every stored key of the entry into `map`; a resolution the entry carries is not.
Result write_entry_keys(crdt::MapHandle& map, const SessionCommandEntry& e) {
  auto optional_json = [&](std::string_view key, bool present,
                           const boost::json::value& value) -> Result {
    if (present) return ca::put_json(map, key, value);
    return {};
  };
  if (auto r = ca::put(map, "id", crdt::Value(e.id)); !r) return r;
  if (auto r = ca::put(map, "kind", crdt::Value(e.payload.kind())); !r) return r;
  if (auto r = ca::put_json(map, "payload", SessionCommandPayload::serialize(e.payload)); !r) {
    return r;
  }
  if (auto r = ca::put(map, "issuedBy", crdt::Value(e.issued_by)); !r) return r;
  if (auto r = ca::put(map, "issuedAt", crdt::Value(e.issued_at)); !r) return r;
  if (auto r = optional_json("basedOn", e.based_on.has_value(),
                             e.based_on ? CommandBasedOn::serialize(*e.based_on) : nullptr);
      !r) {
    return r;
  }
  if (auto r = optional_json("expiresAt", e.expires_at.has_value(),
                             e.expires_at ? boost::json::value(*e.expires_at) : nullptr);
      !r) {
    return r;
  }
  if (auto r = optional_json("agent", e.agent.has_value(),
                             e.agent ? AgentOrigin::serialize(*e.agent) : nullptr);
      !r) {
    return r;
  }
  return ca::put(map, "status", crdt::Value(command_status_word(e.status)));
}

}  // namespace

std::string_view command_status_word(SessionCommandStatus status) {
  return kStatusWords[static_cast<std::size_t>(status)];
}

std::optional<SessionCommandStatus> command_status_from(std::string_view word) {
  for (std::size_t i = 0; i < kStatusWords.size(); ++i) {
    if (kStatusWords[i] == word) return static_cast<SessionCommandStatus>(i);
  }
  return std::nullopt;
}

boost::json::value CommandBasedOn::serialize(const CommandBasedOn& b) {
  boost::json::object o;
  o["turnId"] = value_or_null(b.turn_id);
  o["frontier"] = value_or_null(b.frontier);
  return o;
}

boost::json::value AgentOrigin::serialize(const AgentOrigin& a) {
  boost::json::object o;
  o["deviceId"] = a.device_id;
  if (a.chat_id) o["chatId"] = *a.chat_id;
  return o;
}

boost::json::value SessionCommandEntry::serialize(const SessionCommandEntry& e) {
  boost::json::object o;
  o["id"] = e.id;
  o["payload"] = SessionCommandPayload::serialize(e.payload);
  o["issuedBy"] = e.issued_by;
  o["issuedAt"] = e.issued_at;
  o["basedOn"] = e.based_on ? CommandBasedOn::serialize(*e.based_on) : nullptr;
  o["expiresAt"] = e.expires_at ? boost::json::value(*e.expires_at) : nullptr;
  o["status"] = command_status_word(e.status);
  o["resolution"] = value_or_null(e.resolution);
  if (e.agent) o["agent"] = AgentOrigin::serialize(*e.agent);
  return o;
}

std::expected<SessionCommandEntry, util::JsonError> SessionCommandEntry::deserialize(
    const boost::json::value& v) {
  auto ob = jf::as_object(v, "struct SessionCommandEntry");
  if (!ob) return std::unexpected(ob.error());
  const auto& o = **ob;
  SessionCommandEntry e;
  auto id = jf::req_string(o, "id");
  if (!id) return std::unexpected(id.error());
  e.id = std::move(*id);
  const boost::json::value* payload = o.if_contains("payload");
  if (payload == nullptr) return std::unexpected(util::missing_field("payload"));
  auto p = SessionCommandPayload::deserialize(*payload);
  if (!p) return std::unexpected(p.error());
  e.payload = std::move(*p);
  auto issued_by = jf::req_string(o, "issuedBy");
  if (!issued_by) return std::unexpected(issued_by.error());
  e.issued_by = std::move(*issued_by);
  auto issued_at = jf::req_i64(o, "issuedAt");
  if (!issued_at) return std::unexpected(issued_at.error());
  e.issued_at = *issued_at;
  auto based_on = read_based_on(o);
  if (!based_on) return std::unexpected(based_on.error());
  e.based_on = std::move(*based_on);
  auto expires = jf::opt_i64(o, "expiresAt");
  if (!expires) return std::unexpected(expires.error());
  e.expires_at = *expires;
  const boost::json::value* status = o.if_contains("status");
  if (status == nullptr) return std::unexpected(util::missing_field("status"));
  auto s = jf::read_word(*status, kStatusWords);
  if (!s) return std::unexpected(s.error());
  e.status = static_cast<SessionCommandStatus>(*s);
  auto resolution = jf::opt_string(o, "resolution");
  if (!resolution) return std::unexpected(resolution.error());
  e.resolution = std::move(*resolution);
  auto agent = read_agent(o);
  if (!agent) return std::unexpected(agent.error());
  e.agent = std::move(*agent);
  return e;
}

}  // namespace rovedizi::chat_doc

namespace rovedizi::chat_doc::schema {

std::expected<void, crdt::DocError> write_command(ChatDoc& doc, const SessionCommandEntry& entry) {
  if (auto r = fits(entry); !r) return r;
  auto commands = doc.commands();
  auto map = ca::lift(commands.insert_container<crdt::MapHandle>(commands.size()));
  if (!map) return std::unexpected(map.error());
  if (auto r = write_entry_keys(*map, entry); !r) return r;
  commit(doc);
  return {};
}

bool has_pending_command(ChatDoc& doc) {
  auto commands = doc.commands();
  const auto statuses = commands.map_values("status");
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    const std::string* word = statuses[i] ? statuses[i]->as_string() : nullptr;
    if (!word || command_status_from(*word) != SessionCommandStatus::Pending) continue;
    // A malformed entry is skipped by the reader and never runs: nothing waits for it.
    auto map = commands.get_container<crdt::MapHandle>(i);
    if (map && SessionCommandEntry::deserialize(map->deep_value())) return true;
  }
  return false;
}

std::expected<std::vector<SessionCommandEntry>, crdt::DocError> read_commands(ChatDoc& doc) {
  boost::json::value list = doc.commands().deep_value();
  if (!list.is_array())
    return std::unexpected(crdt::DocError::json(util::invalid_type(list, "a sequence")));
  std::vector<SessionCommandEntry> out;
  for (const auto& element : list.get_array()) {
    auto entry = SessionCommandEntry::deserialize(element);
    if (!entry) {
      spdlog::warn("schema: skipping malformed command entry error={}", entry.error().message);
      continue;
    }
    out.push_back(std::move(*entry));
  }
  return out;
}

CommandDisposition command_disposition(const SessionCommandEntry& entry,
                                       const DispositionContext& context) {
  if (context.already_processed && context.already_processed(entry.id)) {
    return CommandDisposition::AlreadyProcessed;
  }
  // Saturating, so that an issue time near the end of the range cannot overflow.
  std::int64_t deadline =
      entry.expires_at ? *entry.expires_at
      : entry.issued_at > std::numeric_limits<std::int64_t>::max() - kCommandLifetimeMs
          ? std::numeric_limits<std::int64_t>::max()
          : entry.issued_at + kCommandLifetimeMs;
  if (context.now_ms >= deadline) return CommandDisposition::Expired;
  if (!entry.payload.is_interrupt()) return CommandDisposition::Execute;
  for (const auto& other : context.commands) {
    if (other.id != entry.id && other.payload.is_interrupt() &&
        other.status == SessionCommandStatus::Pending && other.issued_at > entry.issued_at) {
      return CommandDisposition::Superseded;
    }
  }
  if (!entry.based_on || !entry.based_on->turn_id) return CommandDisposition::Execute;
  const std::string& turn = *entry.based_on->turn_id;
  if (context.last_message_id == turn) return CommandDisposition::Execute;
  // Only a newer turn supersedes a stop: the reply of the turn it was aimed at does not.
  if (context.newer_turn_after && context.newer_turn_after(turn))
    return CommandDisposition::Superseded;
  return CommandDisposition::Execute;
}

}  // namespace rovedizi::chat_doc::schema

#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "chat_doc/chat_doc.h"
#include "chat_doc/command_payload.h"
#include "crdt/doc_error.h"
#include "util/json_error.h"

namespace rovedizi::chat_doc {

enum class SessionCommandStatus : std::uint8_t {
  Pending,
  Applied,
  Rejected,
  Expired,
  Superseded,
  Cancelled,
};

std::string_view command_status_word(SessionCommandStatus status);
// The status of a word; nothing for a word that is not one.
std::optional<SessionCommandStatus> command_status_from(std::string_view word);

// The transcript position a command was issued against.
struct CommandBasedOn {
  std::optional<std::string> turn_id;
  std::optional<std::string> frontier;

  bool operator==(const CommandBasedOn&) const = default;
  // {"turnId": text|null, "frontier": text|null}
  static boost::json::value serialize(const CommandBasedOn& based_on);
};

// The agent that issued a command.
struct AgentOrigin {
  std::string device_id;
  std::optional<std::string> chat_id;

  bool operator==(const AgentOrigin&) const = default;
  // {"deviceId": text} plus "chatId" when present.
  static boost::json::value serialize(const AgentOrigin& origin);
};

// The refusal of an agent's answer to a permission request, which only the user answers.
inline constexpr std::string_view kApprovalIsTheUsers =
    "a permission request is answered only by the user, not by an agent";
// The refusal of an agent's answer to a question whose run has ended: the answer would start a
// turn with the chat's own settings, beyond what the agent may run.
inline constexpr std::string_view kAgentAnswerStartsNoTurn =
    "the question's run has ended: an agent's answer starts no new turn";

// The refusal of an agent's answer to a question of a turn that runs looser than the agent may,
// or answers approvals itself: the asking agent would act on the answer with those rights.
inline constexpr std::string_view kAgentAnswerBeyondCap =
    "agents answer only questions of turns that stay inside their chat's sandbox";

// The refusal, on a device that follows a chat hosted elsewhere, of an agent's answer to a
// request it does not show as an open question: the host might refuse it after the answer was
// taken.
inline constexpr std::string_view kAgentAnswerNotAQuestion =
    "the request is not an open question on this device: an agent answers only questions";

// Issued commands expire this long after issuedAt when they carry no deadline of their own.
inline constexpr std::int64_t kCommandLifetimeMs = 86'400'000;

// One command addressed to a chat's agent session, kept in the "commands" list.
struct SessionCommandEntry {
  std::string id;
  SessionCommandPayload payload;
  std::string issued_by;
  std::int64_t issued_at = 0;
  std::optional<CommandBasedOn> based_on;
  std::optional<std::int64_t> expires_at;
  SessionCommandStatus status = SessionCommandStatus::Pending;
  std::optional<std::string> resolution;
  std::optional<AgentOrigin> agent;

  bool operator==(const SessionCommandEntry&) const = default;

  // The whole-entry JSON form: basedOn, expiresAt and resolution always present (null when
  // absent), agent only when present.
  static boost::json::value serialize(const SessionCommandEntry& entry);
  static std::expected<SessionCommandEntry, util::JsonError> deserialize(
      const boost::json::value& v);
};

enum class CommandDisposition : std::uint8_t { AlreadyProcessed, Expired, Superseded, Execute };

// What the drain knows when it judges one pending command.
struct DispositionContext {
  std::function<bool(std::string_view command_id)> already_processed;
  std::span<const SessionCommandEntry> commands;
  std::int64_t now_ms = 0;
  std::optional<std::string> last_message_id;
  // Whether the transcript holds this message with a user message after it: a newer turn
  // began since the command's author last looked.
  std::function<bool(std::string_view message_id)> newer_turn_after;
};

}  // namespace rovedizi::chat_doc

namespace rovedizi::chat_doc::schema {

// Appends the entry as a new map at the end of "commands" and commits. A resolution the entry
// carries is not written.
std::expected<void, crdt::DocError> write_command(ChatDoc& doc, const SessionCommandEntry& entry);
// Every well-formed entry in list order; malformed entries are skipped with a warning.
std::expected<std::vector<SessionCommandEntry>, crdt::DocError> read_commands(ChatDoc& doc);

// Whether any well-formed command of the document is still pending (a malformed one, which
// read_commands skips, never counts).
bool has_pending_command(ChatDoc& doc);

// Pure: whether the drain runs, expires, supersedes or skips a pending command.
CommandDisposition command_disposition(const SessionCommandEntry& entry,
                                       const DispositionContext& context);

}  // namespace rovedizi::chat_doc::schema

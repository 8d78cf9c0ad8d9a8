#pragma once

// The one status shown per chat, derived from its registry row and its live session row, and
// a few small classifications shared by the adapters and the engine: plan-item status words,
// the sub-agent tool, top-level chats, snoozes, per-name flags and question option details.
//
// The chat and session inputs are the fields these rules read; the registry fills them from
// its rows.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

namespace rovedizi::proto {

using StatusTime = std::chrono::system_clock::time_point;

enum class SessionStatus : std::uint8_t { Idle, Working, AwaitingInput, Errored };
enum class SidebarStatus : std::uint8_t { Working, AwaitingInput, Errored, Completed, Idle };

// "idle", "working", "awaitingInput", "errored".
std::string_view status_word(SessionStatus status);
std::optional<SessionStatus> session_status_from_word(std::string_view word);
// "working", "awaitingInput", "errored", "completed", "idle".
std::string_view status_word(SidebarStatus status);

// The state of a terminal program's latest status report.
enum class TerminalProgramState : std::uint8_t { Idle, Working, Done, Blocked, Error };
// The status of a session's last native turn.
enum class TurnOutcomeStatus : std::uint8_t { Completed, Interrupted, Errored };

struct TerminalReport {
  TerminalProgramState state = TerminalProgramState::Idle;
  StatusTime updated_at;
};

// The session row's fields read here.
struct SessionActivity {
  SessionStatus status = SessionStatus::Idle;
  StatusTime updated_at;
  std::optional<TerminalReport> terminal_activity;
  std::optional<TurnOutcomeStatus> last_turn_outcome;
};

// The chat row's fields read here.
struct ChatActivity {
  std::string_view id;
  std::optional<std::string_view> parent_chat_id;
  std::optional<StatusTime> last_message_at;
  std::optional<StatusTime> last_seen_at;
};

// A live status holds while the row was updated at most this long ago.
inline constexpr std::chrono::milliseconds kLiveStatusGrace{45'000};

SessionStatus session_live_status(const SessionActivity& session);
SessionStatus status_with_grace(const SessionActivity& session, StatusTime now);
bool is_status_stale(const SessionActivity& session, StatusTime now);
bool has_unseen_activity(const ChatActivity& chat);
SidebarStatus sidebar_status(const ChatActivity& chat,
                             const std::optional<SessionActivity>& session, StatusTime now);

// Plan and to-do item status words, exact and case-sensitive.
enum class StatusWordMatch : std::uint8_t { None, Running, Done };
StatusWordMatch match_status_word(std::string_view word);

// Pass the `tool` of an MCP tool call or the `name` of an unknown tool call (no other tool
// call is the sub-agent tool): true for "Agent" and for names starting "Agent: ".
bool is_agent_tool_name(std::string_view name);

// No parent chat and not a hidden voice orchestrator chat ("voice-orchestrator-...").
bool is_top_level_chat(const ChatActivity& chat);

// True when `chat_id` is one of `ids`, or a snooze (chat id, until in Unix milliseconds) for it
// ends after `now_ms`.
bool is_listed_or_snoozed(std::span<const std::string> ids,
                          std::span<const std::pair<std::string, std::int64_t>> snoozes,
                          std::string_view chat_id, std::int64_t now_ms);

// The flag of the first entry named `name` exactly, else `fallback`.
template <class Flag>
Flag flag_for_name(std::span<const std::pair<std::string, Flag>> entries, Flag fallback,
                   std::string_view name) {
  for (const auto& [entry_name, flag] : entries) {
    if (entry_name == name) return flag;
  }
  return fallback;
}

// The description and preview of one question option: a member taken only when it is a
// string that is not blank (kept untrimmed).
struct OptionDetailTexts {
  std::optional<std::string> description;
  std::optional<std::string> preview;
};
OptionDetailTexts option_detail_texts(const boost::json::value& option);

// One detail per option, or an empty list when no option has either text. `Detail` is the
// transcript's option detail record, built from {description, preview}.
template <class Detail>
std::vector<Detail> option_details_from_options(std::span<const boost::json::value> options) {
  std::vector<Detail> details;
  bool any = false;
  for (const auto& option : options) {
    auto texts = option_detail_texts(option);
    any = any || texts.description || texts.preview;
    details.push_back(Detail{std::move(texts.description), std::move(texts.preview)});
  }
  if (!any) details.clear();
  return details;
}

}  // namespace rovedizi::proto

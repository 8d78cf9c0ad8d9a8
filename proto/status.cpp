/*
 * Derives the status shown for a chat by layering rules over its session. session_live_status
 * merges the session's own status with the terminal report, status_with_grace and is_status_stale
 * add an age limit, and sidebar_status combines the outcome with what the user has seen. The
 * functions are free of shared state, and those that depend on time take the current instant as an
 * argument. The remaining functions classify names, words, snoozes and option texts.
 */
#include "proto/status.h"

#include "proto/unicode.h"

namespace rovedizi::proto {
namespace {

// The two statuses that expire with age; Idle and Errored hold however old the row is.
bool is_live(SessionStatus s) {
  return s == SessionStatus::Working || s == SessionStatus::AwaitingInput;
}

// Whole milliseconds since the row was updated (negative when it lies in the future).
std::chrono::milliseconds elapsed(const SessionActivity& session, StatusTime now) {
  // The cast truncates toward zero, so a fraction of a millisecond past the grace limit does not
  // yet count as over it.
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - session.updated_at);
}

}  // namespace

std::string_view status_word(SessionStatus status) {
  switch (status) {
    case SessionStatus::Idle:
      return "idle";
    case SessionStatus::Working:
      return "working";
    case SessionStatus::AwaitingInput:
      return "awaitingInput";
    case SessionStatus::Errored:
      return "errored";
  }
  // Reached only for a value outside the enumerators, for example one cast from an integer.
  return "idle";
}

// Searches through status_word so that both directions share one spelling. A new enumerator must
// be added to this list too, or its word will not be recognised.
std::optional<SessionStatus> session_status_from_word(std::string_view word) {
  for (auto s : {SessionStatus::Idle, SessionStatus::Working, SessionStatus::AwaitingInput,
                 SessionStatus::Errored}) {
    if (status_word(s) == word) return s;
  }
  return std::nullopt;
}

std::string_view status_word(SidebarStatus status) {
  switch (status) {
    case SidebarStatus::Working:
      return "working";
    case SidebarStatus::AwaitingInput:
      return "awaitingInput";
    case SidebarStatus::Errored:
      return "errored";
    case SidebarStatus::Completed:
      return "completed";
    case SidebarStatus::Idle:
      return "idle";
  }
  return "idle";
}

// Without a report the row's status stands. Otherwise the first match wins in the order awaiting
// input, working, errored, idle, whichever source it comes from: a Working row with a Blocked
// report gives AwaitingInput. A Done report adds nothing here; sidebar_status handles it.
SessionStatus session_live_status(const SessionActivity& session) {
  if (!session.terminal_activity) return session.status;
  auto state = session.terminal_activity->state;
  if (state == TerminalProgramState::Blocked || session.status == SessionStatus::AwaitingInput) {
    return SessionStatus::AwaitingInput;
  }
  if (state == TerminalProgramState::Working || session.status == SessionStatus::Working) {
    return SessionStatus::Working;
  }
  if (session.status == SessionStatus::Errored || state == TerminalProgramState::Error) {
    return SessionStatus::Errored;
  }
  return SessionStatus::Idle;
}

SessionStatus status_with_grace(const SessionActivity& session, StatusTime now) {
  auto live = session_live_status(session);
  // A Working row 45,000 ms old stays Working and turns Idle at 45,001 ms. A row dated in the
  // future has a negative age and does not expire.
  if (is_live(live) && elapsed(session, now) > kLiveStatusGrace) return SessionStatus::Idle;
  return live;
}

bool is_status_stale(const SessionActivity& session, StatusTime now) {
  return is_live(session_live_status(session)) && elapsed(session, now) > kLiveStatusGrace;
}

bool has_unseen_activity(const ChatActivity& chat) {
  // No message means nothing is unseen, a message in a chat never opened is unseen, and equal
  // instants count as seen.
  return chat.last_message_at && (!chat.last_seen_at || *chat.last_seen_at < *chat.last_message_at);
}

SidebarStatus sidebar_status(const ChatActivity& chat,
                             const std::optional<SessionActivity>& session, StatusTime now) {
  // Comes first so that an expired live session shows Idle even when the chat has unseen messages.
  if (session && is_status_stale(*session, now)) return SidebarStatus::Idle;
  bool unseen = has_unseen_activity(chat);
  if (!session) return unseen ? SidebarStatus::Completed : SidebarStatus::Idle;
  auto live = session_live_status(*session);
  if (live == SessionStatus::Working) return SidebarStatus::Working;
  if (live == SessionStatus::AwaitingInput) return SidebarStatus::AwaitingInput;
  // Tests the row's own status, not the merged one, because an error known only from the report is
  // judged below by the report's own time.
  if (session->status == SessionStatus::Errored && unseen) return SidebarStatus::Errored;
  // A report counts as news when it is later than the last visit, even if no message arrived with
  // it.
  if (const auto& report = session->terminal_activity;
      report && (!chat.last_seen_at || *chat.last_seen_at < report->updated_at)) {
    if (report->state == TerminalProgramState::Done) return SidebarStatus::Completed;
    if (report->state == TerminalProgramState::Error) return SidebarStatus::Errored;
  }
  if (unseen) {
    // An interrupted turn is not announced as completed; a missing outcome still is.
    return session->last_turn_outcome == TurnOutcomeStatus::Interrupted ? SidebarStatus::Idle
                                                                        : SidebarStatus::Completed;
  }
  return SidebarStatus::Idle;
}

StatusWordMatch match_status_word(std::string_view word) {
  if (word == "done" || word == "complete" || word == "completed") return StatusWordMatch::Done;
  if (word == "active" || word == "inProgress" || word == "in_progress" || word == "in-progress") {
    return StatusWordMatch::Running;
  }
  return StatusWordMatch::None;
}

bool is_agent_tool_name(std::string_view name) {
  return name == "Agent" || name.starts_with("Agent: ");
}

bool is_top_level_chat(const ChatActivity& chat) {
  return !chat.parent_chat_id && !chat.id.starts_with("voice-orchestrator-");
}

bool is_listed_or_snoozed(std::span<const std::string> ids,
                          std::span<const std::pair<std::string, std::int64_t>> snoozes,
                          std::string_view chat_id, std::int64_t now_ms) {
  for (const auto& id : ids) {
    if (id == chat_id) return true;
  }
  for (const auto& [id, until_ms] : snoozes) {
    // The end is exclusive: a snooze until 1000 is over at 1000. An expired entry does not end the
    // search, so a later one for the same chat can still match.
    if (id == chat_id && until_ms > now_ms) return true;
  }
  return false;
}

OptionDetailTexts option_detail_texts(const boost::json::value& option) {
  OptionDetailTexts texts;
  const auto* o = option.if_object();
  if (!o) return texts;
  auto take = [&](std::string_view key) -> std::optional<std::string> {
    const auto* v = o->if_contains(key);
    if (!v || !v->is_string()) return std::nullopt;
    std::string_view text = v->get_string();
    // Trimming serves only the blank test; the text is returned with its surrounding whitespace.
    if (unicode::trim(text).empty()) return std::nullopt;
    return std::string(text);
  };
  texts.description = take("description");
  texts.preview = take("preview");
  return texts;
}

}  // namespace rovedizi::proto

#pragma once

// Claude Code's decoded frames turned into the engine's agent events, with the little memory
// that needs. One `NormalizerState` per session, owned by the session task; the functions are
// pure apart from the state they are given.
//
// The program writes one assistant frame per content block, so an assistant message is
// completed when its stream ends ("message_stop"), when a frame of another message arrives, or
// at the turn's result, not at every assistant frame.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "harness/agent_event.h"
#include "harness/claude/frames.h"

namespace rovedizi::harness::claude {

struct NormalizerState {
  NormalizerState();  // a fresh assistant message id, everything else empty

  std::string assistant_message_id;
  std::optional<std::string> model;
  std::optional<std::string> session_id;
  std::map<std::string, std::string> tasks;    // task id -> tool use id of its subagent
  std::map<std::string, std::string> parents;  // tool use id -> tool use id shown under
  std::set<std::string> open_subagents;
  std::set<std::string> bash_uses;
  bool init_seen = false;
  bool limit_reported = false;
  // A rate_limit_event of this turn already gave the limit (with its reset time, when known).
  bool limit_event_seen = false;
  bool retry_notice_shown = false;
  // The API message whose frames are arriving now and has not been completed.
  std::optional<std::string> open_message;
};

// The events of one frame; `interrupted` is true while the session is stopping the turn.
std::vector<AgentEvent> normalize_frame(NormalizerState& state, const ClaudeFrame& frame,
                                        bool interrupted);
// The same, appended to `out` (a caller that keeps one list for every line saves allocating).
void normalize_frame(NormalizerState& state, const ClaudeFrame& frame, bool interrupted,
                     std::vector<AgentEvent>& out);

// Replaces the assistant message id with a fresh one; returns {old, new}.
std::pair<std::string, std::string> rotate_assistant_message_id(NormalizerState& state);

std::string error_text(std::string_view kind);
std::optional<std::string> terminal_reason_text(std::string_view reason);
std::string result_subtype_text(std::string_view subtype);
bool is_aborted_turn(const ResultFrame& result);
std::string limit_window_label(const std::optional<std::string>& rate_limit_type);

// The sum of the members of `o` named in `keys` that are non-negative integers (saturating);
// none when no such member exists.
std::optional<std::uint64_t> sum_token_counts(const boost::json::object& o,
                                              std::initializer_list<std::string_view> keys);

}  // namespace rovedizi::harness::claude

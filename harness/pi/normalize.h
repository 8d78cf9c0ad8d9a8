#pragma once

// Pi's RPC events turned into agent events: text and thinking deltas (completed from the
// message's final content when Pi streamed less), usage and context usage, tool calls by Pi's
// tool names with their outputs and file diffs, compaction sizes and extension errors. The
// state keeps what the translation needs across events; the session task owns it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "harness/agent_event.h"

#include "util/json_fields.h"

namespace rovedizi::harness::pi {

inline constexpr std::size_t kToolOutputLimit = 16384;
inline constexpr std::size_t kDiffTextLimit = 65536;

struct NormalizerState {
  std::optional<std::uint64_t> context_window;
  std::optional<std::string> provider_error;
  std::map<std::uint64_t, std::string> streamed_text;
  std::map<std::uint64_t, std::string> streamed_thinking;
  std::map<std::string, std::pair<std::string, boost::json::value>> pending_tools;
  bool aborted = false;

  // What a new turn forgets: the provider error, the aborted flag and the streamed texts.
  void reset_turn();
};

// The events one Pi event yields (none for kinds it does not know).
std::vector<AgentEvent> normalize_event(NormalizerState& state, const boost::json::value& event);

// The text cut at `limit` bytes on a character boundary, with "\n… [truncated]" appended when
// it was longer.
std::string truncate_text(std::string_view text, std::size_t limit);

// The agent tool call for one of Pi's tools and its arguments.
ToolCallJson tool_call_for(std::string_view name, const boost::json::value& args);

// The member `key` of `v` when `v` is an object that has it, else null.
using util::json_fields::member_or_null;
// The member `key` of `v` when it is a string, else none.
using util::json_fields::string_if_present;

}  // namespace rovedizi::harness::pi

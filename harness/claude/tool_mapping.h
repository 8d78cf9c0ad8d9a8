#pragma once

// Claude Code's content blocks turned into the engine's tool calls and tool results, and a
// subagent's activity wrapped in Subagent events. Pure translation; the only state touched is
// the normalizer's Bash-use set and task table, passed in. Thread-safe.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "harness/agent_event.h"
#include "util/json_fields.h"

namespace rovedizi::harness::claude {

// One element of a message's "content" array.
struct ContentBlock {
  std::string type;
  std::optional<std::string> text;
  std::optional<std::string> id;
  std::optional<std::string> name;
  boost::json::value input;
  std::optional<std::string> tool_use_id;
  bool is_error = false;
  boost::json::value content;
};

// The block an element reads as: an object of the members below, or the list of at most
// eight of their values in this order; none for anything else or a member of the wrong type.
std::optional<ContentBlock> content_block_from_value(const boost::json::value& value);

// The readable blocks of a "content" value (none unless it is an array).
std::vector<ContentBlock> content_blocks(const boost::json::value& content);

// A member of the tool input read as text: empty (or absent) when missing or not a string.
std::string input_text(const boost::json::value& input, std::string_view key);
using util::json_fields::string_if_present;

// The engine's tool call for one Claude tool use, in its JSON form.
ToolCallJson tool_call_for(std::string_view name, const boost::json::value& input);

// An event wrapped as the activity of the subagent under `parent`.
AgentEvent subagent_event(std::string parent, AgentEvent inner);

// The ToolCall events of a top-level assistant message, each followed by the prompt it sends
// to a subagent where there is one. `tasks` maps task id to tool use id.
std::vector<AgentEvent> assistant_tool_events(const std::vector<ContentBlock>& blocks,
                                              const std::map<std::string, std::string>& tasks);

// The event of one block of a subagent's assistant message, if any.
std::optional<AgentEvent> subagent_block_event(const ContentBlock& block,
                                               const std::string& parent);

// One ToolResult per tool result block; a Bash result carries the tail of its output, and its
// id leaves `bash_uses`.
std::vector<AgentEvent> tool_result_events(const std::vector<ContentBlock>& blocks,
                                           std::set<std::string>& bash_uses);

std::vector<AgentEvent> subagent_tool_result_events(const std::vector<ContentBlock>& blocks,
                                                    const std::string& parent);

// The last 16384 bytes of a tool output, starting at a character boundary.
std::string keep_output_tail(std::string text);

}  // namespace rovedizi::harness::claude

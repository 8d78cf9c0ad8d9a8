#pragma once

// The translation of one ACP `session/update` into agent events: streamed text and thoughts,
// tool calls and their results, the plan as a todo list, context usage and the command list.
// Pure functions of one update; nothing here fails, malformed content only yields less.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "harness/agent_event.h"
#include "harness/jsonrpc/peer.h"

namespace rovedizi::harness::acp {

// The events for one update, in the order they are sent.
std::vector<AgentEvent> normalize_session_update(const boost::json::value& update);

// The streamed text and thought chunks as the peer reads them from a few members: of such an
// update the session reads its session id, its kind and its content's type and text, and
// nothing else (the Devin family reads its `_meta` too, and takes none of these).
std::vector<jsonrpc::PeerPick> chunk_picks();

// A chunk read through `chunk_picks`: its session id (when a string), and the events of it for
// the session `session_id`, as `SubagentTracker::route` gives them for the whole update.
struct PickedChunk {
  std::optional<std::string> session_id;
  std::vector<AgentEvent> events;
};
PickedChunk picked_chunk(jsonrpc::PeerMessage& message, const std::string& session_id);

// The commands of an `availableCommands` array; anything else gives none.
std::vector<SlashCommand> parse_available_commands(const boost::json::value* value);
// The `availableCommands` array of the object or of the objects nested in it, four objects
// deep in all; none when there is none.
const boost::json::value* find_available_commands(const boost::json::object& object, int depth = 0);

namespace normalize {

inline constexpr std::size_t kOutputLimit = 16384;
inline constexpr std::size_t kDiffLimit = 65536;
inline constexpr std::string_view kPlanId = "acp-plan";

// The typed tool call (the ToolCall JSON object tagged "kind") of a tool update.
boost::json::object map_tool_call(const boost::json::object& update);
// The result of a finished ("completed" or "failed") tool update.
std::optional<event::ToolResult> tool_result(const boost::json::object& update,
                                             const std::string& id);
// The first diff of the update's content, when its path is usable.
std::optional<ToolDiff> diff_content(const boost::json::object& update);
// The text when it fits in `limit` bytes, else its prefix (cut on a character boundary) and
// "\n… [truncated]".
std::string truncate_text(std::string_view text, std::size_t limit);
// True for titles that name the tool rather than its subject ("Terminal", "Read File", ...).
bool is_placeholder_title(std::string_view title);
// The trimmed title, or none when it is empty or a placeholder.
std::optional<std::string> title_hint(std::string_view title);
// The text of a text chunk, when it has any.
std::optional<std::string> chunk_text(const boost::json::object& update);

}  // namespace normalize

}  // namespace rovedizi::harness::acp

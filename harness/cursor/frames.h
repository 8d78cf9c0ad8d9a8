#pragma once

// The engine's side of the shim's line protocol, without any process: the "run" and "steer"
// operations it writes, the agent events that the shim's content frames ("text", "thinking",
// "tool", "usage") become, Cursor's tool calls in the engine's form, and the model options a
// run gets from the catalog. Pure and thread-safe.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/agent_event.h"
#include "harness/model.h"
#include "harness/run_config.h"

namespace rovedizi::harness::cursor {

// The most image bytes one message sends inline, and the silence bound the shim applies.
inline constexpr std::int64_t kImageBudget = 8 * 1024 * 1024;

// Cursor's tool call (the SDK's tool type word and its arguments) as the engine's tool call.
ToolCallJson map_tool(std::string_view name, const boost::json::value& args);

// Appends to `out` the events of one "text", "thinking", "tool" or "usage" frame; the first
// three wrapped as Subagent events when the frame names a "parent". Nothing for any other frame.
void content_events(const boost::json::object& frame, std::vector<AgentEvent>& out);

// The event of one "text" or "thinking" frame read without its tree (see util::json_pick), the
// same as `content_events` gives for the frame's tree; none for any other frame, for one whose
// "status" is "error", and for a text the picker leaves to the tree reader.
std::optional<AgentEvent> streamed_text_event(std::string_view line);

// Fills, for `model` in `catalog`, the default choice of every option the options do not hold
// yet; "optimize_for" is left out when the legacy key "optimizeFor" is present. Existing values
// never change; an absent model or one the catalog does not list changes nothing.
void fill_option_defaults(const std::vector<Model>& catalog,
                          const std::optional<std::string>& model, boost::json::object& options);

// The fields of the "run" operation beyond the configuration itself.
struct RunLine {
  std::optional<std::string> store_dir;
  boost::json::array images;
  std::int64_t silence_ms = 600000;
};

// {"op":"run", "prompt", "cwd", "model", "modelOptions", "resume", "mcp", "storeDir", "images",
// "imageBudget", "silenceTimeoutMs"} for `config` with its filled options.
std::string run_line(const RunConfig& config, const boost::json::object& options,
                     const RunLine& extra);

// {"op":"steer","prompt"} with "images" when there are any, and "reconfigure", "model" and
// "modelOptions" for a model change.
std::string steer_line(const std::string& text, const boost::json::array& images,
                       const std::optional<RunConfig>& reconfigure,
                       const boost::json::object& options);

// A frame's member as text: its string, else empty. A view into the frame.
std::string_view text_member(const boost::json::object& frame, std::string_view key);

}  // namespace rovedizi::harness::cursor

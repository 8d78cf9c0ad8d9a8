#pragma once

#include <optional>
#include <vector>

#include <boost/json/object.hpp>

#include "chat_doc/message_part.h"
#include "chat_doc/tool_call.h"
#include "chat_doc/tool_diff.h"
#include "harness/agent_event.h"

// The in-memory parts of the assistant message a running turn produces. Pure: no document.
namespace rovedizi::chat_doc::parts {

// Changes the list as one agent event says.
void fold_event(std::vector<MessagePart>& parts, const harness::AgentEvent& event);

// Added and deleted line counts of one diff.
ToolDiffStat diff_stat(const ToolDiff& diff);

// The model details a sub-agent tool call's input names ("model", "modelId", "model_id",
// "subagent_model", "subagent_type" with non-blank text values), or nothing.
std::optional<boost::json::object> subagent_model(const ToolCall& call);

}  // namespace rovedizi::chat_doc::parts

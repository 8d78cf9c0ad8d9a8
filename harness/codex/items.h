#pragma once

// Codex thread items ("item/started", "item/completed") turned into the engine's tool events.
// Pure functions; the sub-agent binding runs around them (subagents.h).

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "harness/agent_event.h"

namespace rovedizi::harness::codex {

// Small event builders shared by the Codex normalizers.
AgentEvent tool_call_event(std::string id, boost::json::object call);
AgentEvent tool_result_event(std::string id, bool is_error,
                             std::optional<std::string> output = std::nullopt);
AgentEvent text_event(std::string text);
AgentEvent error_event(std::string message);
AgentEvent done_event(DoneStatus status, std::optional<std::string> error,
                      std::optional<std::string> session_id);

// [ToolCall] before completion; [ToolCall, ToolResult without output] once completed.
std::vector<AgentEvent> tool_events(bool completed, const std::string& id, boost::json::object call,
                                    bool is_error);

// The events of one item; `completed` is true for "item/completed".
std::vector<AgentEvent> item_to_tool_call(bool completed, const boost::json::value& item);

// A collaboration call whose tool is "spawnAgent" or "spawn_agent".
bool is_spawn_agent(const boost::json::value& item);
bool is_collab_call(std::string_view type);
bool is_subagent_activity(std::string_view type);

// "Agent: <last segment of agentPath>", or "Agent" when the path has no segment.
std::string agent_display_name(std::string_view agent_path);

// A file change's kind word: "add", "delete" or "update". The app server writes the kind as
// an object {"type": word, ...}; a bare string is read the same way.
std::string change_kind(const boost::json::value& kind);

}  // namespace rovedizi::harness::codex

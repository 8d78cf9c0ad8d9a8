#pragma once

// The four Design pane tools and the call the design and page methods share, whose failures
// are reworded for the agent. Same executor rule as EngineLink.

#include <memory>
#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "mcp/engine/link_error.h"
#include "mcp/engine/lookups.h"
#include "mcp/tools/chats.h"

namespace rovedizi::mcp::tools {

// One design or page method: its result, or the engine's failure said shortly ("Couldn’t reach
// Rovedizi: …", "Lost the connection to Rovedizi; try again.", a refusal's own words).
engine::Lookup<boost::json::value> call_design_tool(std::shared_ptr<McpContext> context,
                                                    std::string method, boost::json::object params);

boost::json::object format_design_screenshot(const boost::json::value& result,
                                             const std::optional<std::string>& path);
boost::json::object format_design_console(const boost::json::value& result);

// design_open, design_console, design_selection and design_screenshot.
ToolReply call_design_tool_by_name(std::shared_ptr<McpContext> context, std::string name,
                                   boost::json::value arguments);

}  // namespace rovedizi::mcp::tools

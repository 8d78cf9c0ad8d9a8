#pragma once

// show_visual: a Luau visual script and its image assets, read from this machine and published
// as a panel in the agent's chat. Same executor rule as EngineLink.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "mcp/tools/chats.h"

namespace rovedizi::mcp::tools {

// The assets, by name, as base64 text: the checks of names, kinds and sizes, reading each file
// (paths relative to the server's working directory). Blocking: run it on the pool.
std::expected<boost::json::object, engine::ToolError> read_visual_assets(
    const boost::json::object& assets);

ToolReply show_visual_tool(std::shared_ptr<McpContext> context, boost::json::value arguments);

}  // namespace rovedizi::mcp::tools

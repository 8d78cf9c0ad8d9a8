#pragma once

// The computer-use tools: screenshots and actions on the whole display, the background app
// tools and the desktop helper. Each request names its caller: the chat, or "an external
// agent". Same executor rule as EngineLink.

#include <memory>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "mcp/tools/chats.h"

namespace rovedizi::mcp::tools {

bool is_computer_tool(std::string_view name);
bool is_app_tool(std::string_view name);

// A result with its `image` moved to `_mcpImage`; other values unchanged.
boost::json::value move_image_to_content(boost::json::value result);
// The app-state reply: the image moved, the tree taken out and an `_mcpText` of the "App: ",
// "Window: ", "Action: " and note lines, a blank line and the tree.
boost::json::value format_app_state(boost::json::value result);

ToolReply call_computer_tool(std::shared_ptr<McpContext> context, std::string name,
                             boost::json::value arguments);

}  // namespace rovedizi::mcp::tools

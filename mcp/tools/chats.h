#pragma once

// The chat tools that act: creating chats (one or a batch), sending them messages, waiting for
// their turns, interrupting them, answering their questions and archiving them. Same executor
// rule as EngineLink.

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "mcp/engine/tool_error.h"
#include "mcp/tools/context.h"

namespace rovedizi::mcp::tools {

using ToolReply = boost::asio::awaitable<std::expected<boost::json::value, engine::ToolError>>;

ToolReply create_chat_tool(std::shared_ptr<McpContext> context, boost::json::value arguments);
ToolReply create_chats_tool(std::shared_ptr<McpContext> context, boost::json::value arguments);
ToolReply send_message_tool(std::shared_ptr<McpContext> context, boost::json::value arguments);
ToolReply send_messages_tool(std::shared_ptr<McpContext> context, boost::json::value arguments);
ToolReply wait_for_turn_tool(std::shared_ptr<McpContext> context, boost::json::value arguments);
ToolReply interrupt_chat_tool(std::shared_ptr<McpContext> context, boost::json::value arguments);
ToolReply respond_to_input_tool(std::shared_ptr<McpContext> context, boost::json::value arguments);
ToolReply archive_chat_tool(std::shared_ptr<McpContext> context, boost::json::value arguments);

}  // namespace rovedizi::mcp::tools

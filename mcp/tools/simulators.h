#pragma once

// The simulator tools: list, open, capture and close iOS simulators and Android emulators.
// Same executor rule as EngineLink.

#include <expected>
#include <memory>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "mcp/tools/chats.h"

namespace rovedizi::mcp::tools {

// {"platform", "id", "agent": true} from the arguments, or the message naming what is missing.
std::expected<boost::json::object, std::string> parse_simulator_target(
    const boost::json::value& arguments);

ToolReply call_simulator_tool(std::shared_ptr<McpContext> context, std::string name,
                              boost::json::value arguments);

}  // namespace rovedizi::mcp::tools

#pragma once

// The simulator tools: list, open, capture and close iOS simulators and Android emulators.
// Same executor rule as EngineLink.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "mcp/tools/chats.h"

namespace rovedizi::mcp::tools {

// The member a simulator tool's arguments lack (absent, or not a string).
enum class MissingTarget : std::uint8_t { Platform, Id };

// "platform is required: ios or android", "id is required: an id or name from simulator_list".
std::string to_string(MissingTarget missing);

// {"platform", "id", "agent": true} from the arguments, or the member that is missing.
std::expected<boost::json::object, MissingTarget> parse_simulator_target(
    const boost::json::value& arguments);

ToolReply call_simulator_tool(std::shared_ptr<McpContext> context, std::string name,
                              boost::json::value arguments);

}  // namespace rovedizi::mcp::tools

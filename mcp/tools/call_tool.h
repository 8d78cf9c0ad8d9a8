#pragma once

// The dispatcher of the built-in tools: reads a call's arguments, runs the tool against the
// engine and answers a JSON value or the failure the agent reads.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "mcp/engine/tool_error.h"
#include "mcp/tools/context.h"

namespace rovedizi::mcp::tools {

// The failure of a call that its arguments alone refuse, before any engine call: the text
// call_tool answers for it, since every tool with an argument record reads it first. None when
// the arguments read, or when the tool checks its arguments itself. Pure; any thread.
std::optional<engine::ToolError> refused_arguments(std::string_view name,
                                                   const boost::json::value& arguments,
                                                   std::span<const std::string> repeated);

// `repeated`: the keys sent more than once in the arguments object (see records.h).
boost::asio::awaitable<std::expected<boost::json::value, engine::ToolError>> call_tool(
    std::shared_ptr<McpContext> context, std::string name, boost::json::value arguments,
    std::vector<std::string> repeated = {});

}  // namespace rovedizi::mcp::tools

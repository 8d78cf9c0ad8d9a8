#pragma once

// The dispatcher of the built-in tools: reads a call's arguments, runs the tool against the
// engine and answers a JSON value or the failure the agent reads.

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "mcp/engine/tool_error.h"
#include "mcp/tools/context.h"

namespace rovedizi::mcp::tools {

// `repeated`: the keys sent more than once in the arguments object (see records.h).
boost::asio::awaitable<std::expected<boost::json::value, engine::ToolError>> call_tool(
    std::shared_ptr<McpContext> context, std::string name, boost::json::value arguments,
    std::vector<std::string> repeated = {});

}  // namespace rovedizi::mcp::tools

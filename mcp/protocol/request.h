#pragma once

// The MCP methods: one reply frame per request, never a failure. Frames are JSON-RPC 2.0
// objects with their members in the order {jsonrpc, id, result} or {jsonrpc, id, error}.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "mcp/engine/tool_error.h"
#include "mcp/tools/context.h"

namespace rovedizi::mcp::protocol {

inline constexpr std::string_view kDefaultProtocolVersion = "2025-06-18";

boost::json::value write_result(boost::json::value id, boost::json::value result);
boost::json::value write_error(boost::json::value id, int code, std::string message);

// The initialize result for the requested version (none: the default).
boost::json::value initialize_result(const boost::json::value& params);

// A tool's outcome as a tools/call result: content (text first, then an image), the
// structured form and isError; a failure has one text item and no structured form.
boost::json::value tool_result(std::expected<boost::json::value, engine::ToolError> outcome);

// The reply to a request that needs neither the engine nor an automation run's own servers:
// initialize, ping, prompts/list, resources/list, an unknown method, tools/list without relayed
// tools, and a tools/call refused by its name or by its arguments before the tool runs. None
// for every other request. Reads only what `context` holds from its construction on, so it may
// run on any thread. `repeated_keys`: the keys sent more than once in a tools/call's arguments
// object.
std::optional<boost::json::value> reply_without_engine(
    const tools::McpContext& context, const boost::json::value& id, std::string_view method,
    const boost::json::value& params, std::span<const std::string> repeated_keys);

// The same as its reply line; tools/list from the catalogue's text, written once and reused.
std::optional<std::string> reply_line_without_engine(const tools::McpContext& context,
                                                     const boost::json::value& id,
                                                     std::string_view method,
                                                     const boost::json::value& params,
                                                     std::span<const std::string> repeated_keys);

// Any request's reply frame.
boost::asio::awaitable<boost::json::value> handle_request(
    std::shared_ptr<tools::McpContext> context, boost::json::value id, std::string method,
    boost::json::value params, std::vector<std::string> repeated_keys = {});

}  // namespace rovedizi::mcp::protocol

#pragma once

// The MCP methods: one reply frame per request, never a failure. Frames are JSON-RPC 2.0
// objects with their members in the order {jsonrpc, id, result} or {jsonrpc, id, error}.

#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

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

// `repeated_keys`: the keys sent more than once in a tools/call's arguments object.
// The reply line of a request answered from fixed data (tools/list without an automation run's
// own servers), written once and reused; none for every other request.
std::optional<std::string> prepared_reply_line(const tools::McpContext& context,
                                               const boost::json::value& id,
                                               std::string_view method);

boost::asio::awaitable<boost::json::value> handle_request(
    std::shared_ptr<tools::McpContext> context, boost::json::value id, std::string method,
    boost::json::value params, std::vector<std::string> repeated_keys = {});

}  // namespace rovedizi::mcp::protocol

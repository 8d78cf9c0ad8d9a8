#pragma once

// The pull requests linked to the agent's own chat: listed from the sidebar preferences,
// linked and unlinked through the registry. Same executor rule as EngineLink.

#include <expected>
#include <memory>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "mcp/tools/chats.h"
#include "util/json_error.h"

namespace rovedizi::mcp::tools {

// The chat's links in a SidebarPreferencesState, dismissed ones left out, each {url, source,
// state, title}; or the reader's complaint about a malformed state.
std::expected<boost::json::array, util::JsonError> collect_pull_requests(
    const boost::json::value& state, std::string_view chat_id);

ToolReply list_pull_requests_tool(std::shared_ptr<McpContext> context);
// `link` true links the url (marked as the agent's), false unlinks it.
ToolReply change_pull_request_tool(std::shared_ptr<McpContext> context,
                                   boost::json::value arguments, bool link);

}  // namespace rovedizi::mcp::tools

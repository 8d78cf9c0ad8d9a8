#pragma once

// The nine automation tools: listing, reading, running and proposing changes to automations,
// and the two an automation run uses to report and reschedule itself. Same executor rule as
// EngineLink.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "mcp/tools/chats.h"

namespace rovedizi::mcp::tools {

// Why an agent's reference names no one automation of a listing: none matches `query` (trimmed),
// or several do.
struct AutomationMatchError {
  enum class Case : std::uint8_t { NoMatch, SeveralMatch };
  Case which;
  std::string query;
};

// "no automation matches \"x\" (see list_automations)", "\"x\" matches several automations;
// use an id".
std::string to_string(const AutomationMatchError& error);

// The listing entry an agent's reference names: an exact id, else the one entry whose id starts
// with it or whose name equals it (ASCII case ignored).
std::expected<boost::json::object, AutomationMatchError> resolve_automation(
    const boost::json::value& listing, std::string_view query);
// The compact view of one listing entry.
boost::json::object summarize_automation(const boost::json::object& entry);

ToolReply call_automation_tool(std::shared_ptr<McpContext> context, std::string name,
                               boost::json::value arguments);

}  // namespace rovedizi::mcp::tools

#pragma once

// The person's mesh settings as the MCP side reads them (GetMeshSettings), and whether a device
// takes work from agents under them. Same executor rule as EngineLink.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "mcp/engine/engine_link.h"
#include "mcp/engine/tool_error.h"
#include "util/json_error.h"

namespace rovedizi::mcp::tools {

struct MeshSettings {
  bool agents = true;                 // agents may start work on the person's other devices
  std::vector<std::string> refusing;  // devices that take no work from agents
};

// "agents" (a boolean, required) and "refusing" (device ids, empty when absent).
std::expected<MeshSettings, util::JsonError> read_mesh_settings(const boost::json::value& reply);

// The settings; an engine that predates the method lets agents everywhere. A reply that does
// not read fails with "GetMeshSettings reply" and the reading error.
boost::asio::awaitable<std::expected<MeshSettings, engine::ToolError>> fetch_mesh_settings(
    engine::EngineLink& link);

// The local device always takes agent work; another one when agents may start work there.
bool takes_agent_work(const MeshSettings& settings, std::string_view device_id,
                      std::string_view local_id);

}  // namespace rovedizi::mcp::tools

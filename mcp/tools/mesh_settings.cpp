/*
 * Asks the engine for the mesh settings, turns the JSON reply into a MeshSettings, and decides
 * from such a value whether a device may be given agent work. The fetch runs the reader on the
 * reply, so a wrong shape reaches the caller as an error, not as defaults.
 */
#include "mcp/tools/mesh_settings.h"

#include <algorithm>

#include "util/json_fields.h"

namespace rovedizi::mcp::tools {
namespace json = boost::json;
namespace fields = util::json_fields;

std::expected<MeshSettings, util::JsonError> read_mesh_settings(const json::value& reply) {
  auto object = fields::as_object(reply, "struct MeshSettings");
  if (!object) return std::unexpected(object.error());
  auto agents = fields::req_bool(**object, "agents");
  if (!agents) return std::unexpected(agents.error());
  auto refusing = fields::string_list(**object, "refusing", false);
  if (!refusing) return std::unexpected(refusing.error());
  return MeshSettings{*agents, std::move(*refusing)};
}

boost::asio::awaitable<std::expected<MeshSettings, engine::ToolError>> fetch_mesh_settings(
    engine::EngineLink& link) {
  std::string method = "GetMeshSettings";
  json::value params = json::object();
  auto reply = co_await link.call(method, params);
  if (!reply) {
    // Only an unknown method yields the defaults; other failures are returned, so a failed call
    // does not read as permission.
    if (reply.error().refused_as(rpc::RpcClientError::Kind::UnknownMethod))
      co_return MeshSettings{};
    co_return std::unexpected(engine::ToolError(std::move(reply.error())));
  }
  auto settings = read_mesh_settings(*reply);
  if (!settings)
    co_return std::unexpected(
        engine::ToolError("GetMeshSettings reply", std::move(settings.error())));
  co_return std::move(*settings);
}

bool takes_agent_work(const MeshSettings& settings, std::string_view device_id,
                      std::string_view local_id) {
  // Tested first, so the local device is accepted even with agents off or its own id in refusing.
  if (device_id == local_id) return true;
  return settings.agents &&
         std::ranges::find(settings.refusing, device_id) == settings.refusing.end();
}

}  // namespace rovedizi::mcp::tools

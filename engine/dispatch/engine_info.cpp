#include "engine/dispatch/engine_info.h"

#include <boost/json/array.hpp>

#include <algorithm>

#include "proto/capabilities.h"

namespace rovedizi::engine {

boost::json::object engine_info_value(const EngineInfo& info) {
  boost::json::object object;
  object["deviceId"] = info.device_id;
  object["workspaceScope"] = registry_replica::scope_word(info.workspace_scope);
  if (info.cursor_sdk_version) object["cursorSdkVersion"] = *info.cursor_sdk_version;
  if (!info.capabilities.empty()) {
    boost::json::array capabilities;
    for (const auto& capability : info.capabilities) capabilities.emplace_back(capability);
    object["capabilities"] = std::move(capabilities);
  }
  return object;
}

std::vector<std::string> engine_capabilities(bool notifications, bool remote_link) {
  std::vector<std::string> capabilities = proto::default_capabilities();
  if (notifications) capabilities.emplace_back("desktop-notifications-v1");
  if (remote_link) add_remote_link(capabilities);
  return capabilities;
}

void add_remote_link(std::vector<std::string>& capabilities) {
  if (std::find(capabilities.begin(), capabilities.end(), "remote-link-v1") == capabilities.end()) {
    capabilities.emplace_back("remote-link-v1");
  }
}

}  // namespace rovedizi::engine

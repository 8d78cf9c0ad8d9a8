// The engine's self-description, answered by EngineInfo before the core exists.
#pragma once

#include <boost/json/fwd.hpp>

#include <optional>
#include <string>
#include <vector>

#include "engine/registry_replica/workspace_profile.h"

namespace rovedizi::engine {

struct EngineInfo {
  std::string device_id;
  std::vector<std::string> capabilities;
  registry_replica::WorkspaceScope workspace_scope = registry_replica::WorkspaceScope::Local;
  std::optional<std::string> cursor_sdk_version;
};

// {"deviceId", "workspaceScope", "cursorSdkVersion" (when present), "capabilities" (when not
// empty)}, in that order.
boost::json::object engine_info_value(const EngineInfo& info);

// The advertised capabilities: the default list, then "desktop-notifications-v1" when this
// process may post notifications, then "remote-link-v1" when asked for (add_remote_link).
std::vector<std::string> engine_capabilities(bool notifications, bool remote_link);

// Appends "remote-link-v1" unless `capabilities` already holds it, so it is never there twice.
void add_remote_link(std::vector<std::string>& capabilities);

}  // namespace rovedizi::engine

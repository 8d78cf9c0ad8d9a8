// The registry room's settings as the core assembly builds them: the edge server's base URL,
// the product account's tokens and the sign-in changes. Only a synced or development
// workspace has a registry room.
#pragma once

#include <optional>
#include <string>

#include "engine/auth/auth_state.h"
#include "engine/core/workspace_host.h"
#include "engine/core/workspace_profile.h"

namespace rovedizi::engine {

std::optional<RegistryRoomConfig> registry_room_config(const WorkspaceProfile& profile,
                                                       const std::string& edge_url,
                                                       const auth::AuthStatePtr& auth);

}  // namespace rovedizi::engine

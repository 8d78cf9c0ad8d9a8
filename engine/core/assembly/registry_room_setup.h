// The registry room's settings as the core assembly builds them: the edge server's base URL,
// the product account's tokens and the sign-in changes. Only a synced or development
// workspace has a registry room.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "engine/accounts/auth/auth_state.h"
#include "engine/registry_replica/registry_replica.h"
#include "engine/registry_replica/workspace_profile.h"

namespace rovedizi::engine {

// An access token of the product account for one edge request; SignedOut when nobody is
// signed in.
boost::asio::awaitable<std::expected<std::string, sync::edge::AccessTokenError>> edge_access_token(
    auth::AuthStatePtr auth);

// A waiter on the account's sign-in changes (sign-ins, refreshes, switches, sign-outs): each
// call of the returned function completes at the next change. It keeps its position between
// calls, so no change between two waits is missed.
std::function<boost::asio::awaitable<void>()> credential_changes(const auth::AuthStatePtr& auth);

std::optional<registry_replica::RegistryRoomConfig> registry_room_config(
    const registry_replica::WorkspaceProfile& profile, const std::string& edge_url,
    const auth::AuthStatePtr& auth);

}  // namespace rovedizi::engine

#include "engine/dispatch/workspace_target.h"

#include "engine/checkouts/workspace/targets.h"
#include "engine/dispatch/errors.h"

namespace rovedizi::dispatch {

boost::asio::awaitable<std::expected<workspace::ResolvedWorkspace, EngineError>>
resolve_workspace_target(std::shared_ptr<workspace::WorkspaceFileService> service,
                         rpc_types::WorkspaceTarget target) {
  if (!service)
    co_return std::unexpected(EngineError::unavailable("workspace file service is unavailable"));
  auto resolving = workspace::resolve_target(std::move(service), std::move(target));
  auto resolved = co_await std::move(resolving);
  if (resolved) co_return std::move(*resolved);
  if (resolved.error().kind == workspace::HandlerErrorKind::InvalidRequest)
    co_return std::unexpected(EngineError::bad_params(std::move(resolved.error().message)));
  co_return std::unexpected(EngineError::other(std::move(resolved.error().message)));
}

util::EnvLookup home_env(const workspace::WorkspaceServiceConfig& config) {
  return [home = config.home, profile = config.user_profile](const std::string& name) {
    if (name == "HOME") return home;
    if (name == "USERPROFILE") return profile;
    return std::optional<std::string>();
  };
}

}  // namespace rovedizi::dispatch

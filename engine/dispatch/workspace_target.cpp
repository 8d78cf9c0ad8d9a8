/*
 * Turns a workspace target into a resolved folder and a handler's failure into the call's error.
 * Resolution passes its own refusals through the same error mapping that handlers use, so a bad
 * target and a failed operation answer alike. The home lookup stands apart and only reads the
 * configuration.
 */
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
  co_return std::unexpected(workspace_error(std::move(resolved.error())));
}

EngineError workspace_error(workspace::HandlerError error) {
  using Kind = EngineError::Call::Kind;
  switch (error.kind) {
    case workspace::HandlerErrorKind::InvalidRequest:
      return EngineError::from(std::move(error), Kind::BadParams);
    case workspace::HandlerErrorKind::NotFound:
      return EngineError::from(std::move(error), Kind::NotFound);
    case workspace::HandlerErrorKind::Forbidden:
    case workspace::HandlerErrorKind::Refused:
      return EngineError::from(std::move(error), Kind::Refused);
    case workspace::HandlerErrorKind::Internal:
      // An internal failure leaves the switch and is wrapped without a call kind, so it shows its
      // message alone.
      break;
  }
  return EngineError::from(std::move(error));
}

util::EnvLookup home_env(const workspace::WorkspaceServiceConfig& config) {
  // Both values are copied into the lookup, which can therefore outlive `config`. Names other than
  // these two are reported as unset.
  return [home = config.home, profile = config.user_profile](const std::string& name) {
    if (name == "HOME") return home;
    if (name == "USERPROFILE") return profile;
    return std::optional<std::string>();
  };
}

}  // namespace rovedizi::dispatch

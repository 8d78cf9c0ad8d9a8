// A workspace target (chatId, spaceId, checkoutPath) resolved for the handlers that work in the
// folder it names: the workspace file service's resolution, its refusal made an RPC error.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>

#include "engine/checkouts/workspace/service.h"
#include "engine/error/engine_error.h"
#include "engine/wire/rpc_types/workspace_params.h"
#include "util/env.h"

namespace rovedizi::dispatch {

// The folder and identity `target` names on this device. A bad target is bad params with the
// service's text, any other refusal the text alone; no service is "workspace file service is
// unavailable". Engine thread.
boost::asio::awaitable<std::expected<workspace::ResolvedWorkspace, engine::EngineError>>
resolve_workspace_target(std::shared_ptr<workspace::WorkspaceFileService> service,
                         rpc_types::WorkspaceTarget target);

// A workspace handler's failure as the call's error, the handler's value kept whole: a bad
// request is bad params, a missing target not found, a forbidden or refused one refused, an
// internal failure the message alone.
engine::EngineError workspace_error(workspace::HandlerError error);

// The service's HOME and USERPROFILE, as `repos::require_home_dir` reads them.
util::EnvLookup home_env(const workspace::WorkspaceServiceConfig& config);

}  // namespace rovedizi::dispatch

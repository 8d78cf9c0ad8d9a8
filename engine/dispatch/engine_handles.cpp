/*
 * Starts the session watch with an empty list rather than a null one, so readers have a list
 * before any is published.
 */
#include "engine/dispatch/engine_handles.h"

#include "registry/sessions.h"

namespace rovedizi::dispatch {

EngineHandles::EngineHandles(boost::asio::any_io_executor executor)
    : executor(executor),
      live_sessions(util::make_watch(
          executor, registry_replica::SessionsView(
                        std::make_shared<const std::vector<registry::Session>>()))),
      tasks(executor) {}

}  // namespace rovedizi::dispatch

// The engine's root task: takes the data directory and its lock, resolves the workspace and
// the device identity, starts the local RPC server with a fresh IPC token, spawns the core
// assembly, then supervises the engine until something asks it to stop.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/config.h"
#include "app/engine_thread.h"
#include "app/env.h"

namespace rovedizi::engine {

// Runs once per process on the engine thread; its result is the exit status. `env` supplies
// the variables the boot reads itself (sign-in callback port, identity provider base, Cursor
// shim override, the profile defaults).
boost::asio::awaitable<app::EngineResult> boot(app::EngineConfig config, app::EnvLookup env);

}  // namespace rovedizi::engine

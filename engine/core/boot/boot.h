// The engine's root task: takes the data directory and its lock, resolves the workspace and
// the device identity, starts the local RPC server with a fresh IPC token, spawns the core
// assembly, then supervises the engine until something asks it to stop.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>

#include "engine/core/boot/engine_config.h"
#include "engine/error/boxed_error.h"
#include "util/env.h"

namespace rovedizi::engine {

using EngineResult = std::expected<void, BoxedError>;

// Runs once per process on the engine thread; its result is the exit status. `env` supplies
// the variables the boot reads itself (sign-in callback port, identity provider base, Cursor
// shim override, the profile defaults).
boost::asio::awaitable<EngineResult> boot(EngineConfig config, util::EnvLookup env);

}  // namespace rovedizi::engine

#pragma once

// The engine's boot for as long as the engine core is empty: takes the single-instance lock,
// reads or creates the device identity, and runs until SIGTERM or SIGINT. Replaced by the full
// boot sequence (IPC token, RPC server, core assembly) when those parts exist.

#include <boost/asio/awaitable.hpp>

#include "app/config.h"
#include "app/engine_thread.h"

namespace rovedizi::app {

boost::asio::awaitable<EngineResult> minimal_boot(EngineConfig config);

}  // namespace rovedizi::app

// The shutdown of an assembled core.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "engine/core/assembly/core.h"

namespace rovedizi::engine {

// Brings an assembled core to rest (shutdown.cpp): holds every chat's queue, stops every run at
// once under one deadline (turns cut off are marked for the next engine), saves the chat
// documents, the session rows and this device's lastSeenAt first, then lets the slower parts
// settle and ends the views (their streams end) and the core's own tasks. Never fails; does not
// touch the engine lock. Running it twice does nothing the second time.
boost::asio::awaitable<void> shutdown_core(EngineCorePtr core);

}  // namespace rovedizi::engine

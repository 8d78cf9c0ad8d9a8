#pragma once

// The spaces loop of the core: the space service (git identity stamps of this device's spaces,
// the sweep of chats whose space is gone) following the registry replica's spaces list. Started by
// the assembly, stopped by the shutdown. Engine-thread calls.

#include <boost/asio/awaitable.hpp>

#include "engine/core/assembly/core.h"

namespace rovedizi::engine {

// Starts the service and the task that feeds it the host's spaces; a second call does nothing.
void start_spaces_loop(const EngineCorePtr& core);

// Ends the feed and the service, and waits for its tasks.
boost::asio::awaitable<void> stop_spaces_loop(EngineCorePtr core);

}  // namespace rovedizi::engine

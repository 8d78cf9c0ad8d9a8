// The sync layer's process-wide signals as the engine core runs them: the network path
// monitor (rtnetlink) that keeps `wake::network_path_lost` and nudges the network channel, and
// the resume watcher that feeds the resume channel. Started by the assembly, stopped by the
// shutdown.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "util/task_tracker.h"

namespace rovedizi::engine {

// Starts the path monitor and runs the resume watcher as a task of `tasks` (its cancellation
// ends the watcher).
void start_sync_signals(util::TaskTracker& tasks);

// Stops the path monitor and waits for its thread (on the blocking pool).
boost::asio::awaitable<void> stop_sync_signals();

}  // namespace rovedizi::engine

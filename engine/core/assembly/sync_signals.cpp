/*
 * Starts the path monitor directly and gives the resume watcher to the task tracker, so the stop
 * routine here covers the monitor alone.
 */
#include "engine/core/assembly/sync_signals.h"

#include "sync/wake/wake.h"
#include "util/blocking.h"

namespace rovedizi::engine {

void start_sync_signals(util::TaskTracker& tasks) {
  wake::start_path_monitor();
  tasks.spawn(wake::run_resume_watcher(), "resume watcher");
}

boost::asio::awaitable<void> stop_sync_signals() {
  auto stop = [] { wake::stop_path_monitor(); };
  co_await util::run_blocking(stop);
}

}  // namespace rovedizi::engine

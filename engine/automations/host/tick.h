#pragma once

// The scheduler tick and the automation host task. Only the host task ticks: one pass fires
// the due scheduled runs and records the missed ones, supervises the live runs (deleted
// automation, a run that never started, the time limit), runs a launch pass and rebuilds the
// view. The task wakes at least once a minute, on the host's wake-up, and when the sessions'
// status rows change, whose ends settle the runs. Each pass first fires what the git trigger
// watchers reported and brings the watchers in line with the definitions.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <vector>

#include "engine/automations/host/host.h"
#include "registry/sessions.h"
#include "util/watch.h"

namespace rovedizi::automations {

using SessionRowsPtr = std::shared_ptr<const std::vector<registry::Session>>;

namespace schedule {
boost::asio::awaitable<void> tick(AutomationHostPtr host, Instant now);
}  // namespace schedule

// Enabled and not paused.
bool is_active(const DefsFile& defs, const Automation& automation);

// One pass over the live runs whose chats have a status row.
boost::asio::awaitable<void> run_status_pass(AutomationHostPtr host, SessionRowsPtr rows);

// The task body: runs until cancelled (the engine's shutdown).
boost::asio::awaitable<void> host_task(AutomationHostPtr host,
                                       util::WatchReceiver<SessionRowsPtr> rows);

}  // namespace rovedizi::automations

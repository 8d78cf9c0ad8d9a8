#pragma once

// The end of an adapter's own tasks at the engine's shutdown (`Harness::settle`), written once
// for every adapter that keeps its sessions in a task tracker. Engine thread.

#include <chrono>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "util/task_tracker.h"

namespace rovedizi::harness {

// Waits at most `limit` for the tasks in `sessions` to end. Those still running then are
// cancelled, with the warning "<family>: <n> <what> still running at shutdown; cancelling them",
// and waited for at most `grace` more.
boost::asio::awaitable<void> settle_sessions(util::TaskTracker& sessions,
                                             std::chrono::milliseconds limit,
                                             std::string_view family,
                                             std::string_view what = "session(s)",
                                             std::chrono::seconds grace = std::chrono::seconds(5));

}  // namespace rovedizi::harness

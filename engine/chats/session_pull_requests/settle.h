#pragma once

// The settle loop: keeps the pull-request summary stored in each link of this device's chats
// current (gh's view of each linked pull request, refreshed about every minute while it is
// active, every five minutes when quiet or failing, every fifteen when closed, never again once
// merged), and archives a chat once its pull requests have merged, unless it is pinned,
// snoozed, set not to settle, still has an open pull request or its session is busy. A pass
// runs at start, every 60 s and after every registry change; its state is in memory only.
//
// Engine-thread coroutines; the registry is read and written under its own mutex, never held
// across an await.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/checkouts/source_control/runner.h"
#include "registry/handle.h"
#include "registry/preferences.h"

namespace rovedizi::session_pull_requests {

using Clock = std::chrono::steady_clock;
using WallTime = std::chrono::system_clock::time_point;
using registry::pull_requests::SessionPullRequest;

// What the loop remembers of one pull-request URL.
struct PullRequestPollState {
  Clock::time_point last_checked{};
  std::optional<WallTime> updated_at;
  bool failed = false;
};

struct SettleLoopState {
  std::map<std::string, PullRequestPollState> polls;
  // Chats whose pull requests merged, waiting until they may be archived.
  std::set<std::string> waiting;
  // Set by the first pass that found links.
  bool first_pass_done = false;
};

struct SettleContext {
  registry::RegistryHandle registry;
  std::string device_id;
  source_control::RunnerPtr runner;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<WallTime()> wall_now = [] { return std::chrono::system_clock::now(); };
};

// Whether the URL of `links` (one group, every link of the same pull request) is due for a
// refresh at `now`.
bool is_due(const std::vector<const SessionPullRequest*>& links,
            const std::optional<PullRequestPollState>& poll, Clock::time_point now,
            WallTime wall_now);

// One pass.
boost::asio::awaitable<void> settle_merged_sessions(const SettleContext& context,
                                                    SettleLoopState& state);

// Waits for the next registry change or the deadline, whichever comes first; false once the
// registry's views have closed.
using NextChange =
    std::function<boost::asio::awaitable<bool>(std::chrono::steady_clock::time_point deadline)>;

// The task: a pass at once, then every 60 s and after each registry change; ends when
// `next_change` answers false or the task is cancelled.
boost::asio::awaitable<void> run_settle_loop(SettleContext context, NextChange next_change);

}  // namespace rovedizi::session_pull_requests

#pragma once

// The pull-request and CI trigger: one poller task per GitHub repository that active
// automations watch, however many share it. Each poll fetches the recent pull requests through
// gh, compares them with the copies of the previous poll (kept in a state file, so a restart
// continues where the engine stopped; the first poll without one is a silent baseline) and
// reports the events to the host task, which keeps the ones each trigger asks for and gathers
// them per automation and pull request for the trigger's coalescing time; the tick then fires
// one run per pull request.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/automations/automation.h"
#include "engine/automations/host/host.h"
#include "engine/automations/host/trigger_reports.h"

namespace rovedizi::automations::triggers {

constexpr std::size_t kSnapshotLimit = 200;
constexpr std::chrono::seconds kMaxBackoff{1800};

// The back-off after one more failure (doubled, at most 30 minutes) and the pause it asks for
// before the next tick (the back-off less one interval).
std::chrono::milliseconds next_backoff(std::chrono::milliseconds backoff);
std::chrono::milliseconds backoff_pause(std::chrono::milliseconds backoff,
                                        std::chrono::milliseconds interval);
// The old snapshot with the fetched pull requests put in, trimmed to the 200 highest numbers.
PrSnapshot merge_snapshot(PrSnapshot old, const PrSnapshot& fetched);

// The poller of one repository; runs until the host is gone or the task is cancelled.
boost::asio::awaitable<void> poll_pull_requests(std::weak_ptr<AutomationHost> host,
                                                std::string repo, std::filesystem::path state_file,
                                                std::chrono::milliseconds interval);

// The poll interval a trigger asks for: 3 minutes without intervalMinutes, else that many
// minutes, at least one.
std::chrono::minutes poll_interval(const PrTrigger& trigger);

// Starts the pollers the active automations' pull-request triggers ask for (the shortest
// interval per repository) and stops the ones no longer asked for or whose interval changed.
boost::asio::awaitable<void> setup_pr_watchers(AutomationHostPtr host);

// The events of one pull request the trigger takes, in order: of its kinds, CI only while the
// pull request is open, comment commands only with the prefix (and from an owner, member or
// collaborator when the trigger filters on the author association), none recorded for the
// automation before. Blocking (reads the events table).
std::vector<PullRequestEvent> unseen_pr_events(AutomationHost& host, const PrEntry& entry,
                                               const PrTrigger& trigger, const std::string& prefix,
                                               const std::string& automation_id);

// Gathers the report's new events into the host's pending batches.
boost::asio::awaitable<void> intake_pull_request_event(AutomationHostPtr host, PrPollReport report);

// The fired event of a batch: its label, ids, variables and context lines.
FiredEvent pr_fired_event(const AutomationHost::PendingPrBatch& batch, Instant now);

// Fires the batches whose deadline has come, one run each.
boost::asio::awaitable<void> fire_due_pr_batches(AutomationHostPtr host, Instant now);

}  // namespace rovedizi::automations::triggers

#pragma once

// The life of automation runs: a firing turned into stored runs (de-duplication, preflight,
// admission against the limits and quiet hours), the launch pass that opens or messages the
// runs' chats with the assembled prompt, and the settlement that writes the outcome and diff,
// pauses an automation that keeps failing and cleans up a run that found nothing to do.
// Engine-thread coroutines; the store is reached on the blocking pool. The host's admission
// lock is held by admission, each launch pass and each settlement.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "engine/automations/host/host.h"
#include "engine/automations/run_payload.h"

namespace rovedizi::automations {

using Status = proto::AutomationRunStatus;

// Whether a firing rebuilds and publishes the view itself, or leaves that to its caller's own
// rebuild (the tick fires many and rebuilds once at its end).
enum class Publish { Now, ByCaller };

// Stores the run of a firing (none when every event id was seen before; one per new item of a
// preflight that returns items).
boost::asio::awaitable<std::expected<std::vector<AutomationRun>, StoreFault>> enqueue_event_runs(
    AutomationHostPtr host, Automation automation, FiredEvent event,
    Publish publish = Publish::Now);

// Admission of one new run, called with the admission lock held; blocking.
std::expected<AutomationRun, StoreFault> admit_run(AutomationHost& host,
                                                   const Automation& automation, AutomationRun run,
                                                   RunPayload payload, bool manual, Instant now);
std::expected<AutomationRun, StoreFault> skip_run(AutomationHost& host, AutomationRun run,
                                                  proto::SkipReason reason, Instant now);

// One launch pass: starts the queued runs the limits allow.
boost::asio::awaitable<void> launch_run(AutomationHostPtr host);

// Settles a live run once (later calls only release its chat).
boost::asio::awaitable<void> finish_run(AutomationHostPtr host, std::string run_id, Status status,
                                        std::optional<std::string> error);
// Counts a failure, pauses the automation at 5 in a row and posts the notices; blocking.
void record_failure(AutomationHost& host, const Automation& automation, const std::string& error);
// The reported outcome's bookkeeping for a settled run: failure count or success, archiving and
// worktree removal of a no-action run, the outcome notice. Changes `run` in memory.
boost::asio::awaitable<void> cleanup_worktree(AutomationHostPtr host, Automation automation,
                                              AutomationRun& run, RunPayload payload);
void release_run_chat(AutomationHost& host, const std::string& chat_id);
// The repository of the run's own worktree when nothing in the worktree is anyone's work: no
// change, untracked files included, and no commit past the run's base; blocking.
std::optional<std::string> untouched_worktree_repo(AutomationHost& host,
                                                   const Automation& automation,
                                                   const RunPayload& payload);
// Removes the run's own worktree and its branch when untouched_worktree_repo names its
// repository; a failure is only logged.
boost::asio::awaitable<void> remove_untouched_worktree(AutomationHostPtr host,
                                                       Automation automation, RunPayload payload);

// The diff statistics of `folder` against `base` (with untracked files); blocking.
std::optional<DiffStat> measure_diff(const std::string& folder, const std::string& base);
DiffStat parse_shortstat(std::string_view output);

// A ref or commit from outside that may reach git as an argument: not empty, not an option and
// without a NUL byte (util::git_name_fault).
bool safe_git_ref(std::string_view ref);
// 40 or 64 hexadecimal digits.
bool is_object_id(std::string_view text);

}  // namespace rovedizi::automations

#pragma once

// The automation host and its store: `automations.json` (definitions, state, pending changes,
// settings), `automation-runs.sqlite3` (runs and events), `automation-secrets.json` (tool
// secrets and integration credentials, owner-only) and each automation's folder with its
// `MEMORY.md`, all in one folder; beside them the hooks, the clock and the published view.
//
// Threads: the definitions, the runs connection and the secrets each sit behind their own
// mutex, taken only on the blocking pool (or during the open); a change copies under the lock,
// writes the file and installs the copy only when the write succeeded. The view's watch channel
// is engine-thread state: `publish` runs on the executor given at open.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/automations/defs_file.h"
#include "engine/automations/host/git_refs.h"
#include "engine/automations/host/hooks.h"
#include "engine/automations/host/linear_error.h"
#include "engine/automations/host/method_error.h"
#include "engine/automations/host/run_cache.h"
#include "engine/automations/host/store_fault.h"
#include "engine/automations/host/trigger_reports.h"
#include "engine/automations/run_payload.h"
#include "engine/automations/run_record.h"
#include "engine/automations/view.h"
#include "util/async_mutex.h"
#include "util/notifier.h"
#include "util/sqlite.h"
#include "util/task_tracker.h"
#include "util/watch.h"

namespace rovedizi::automations {

using ViewPtr = std::shared_ptr<const AutomationsView>;

struct StorePaths {
  std::filesystem::path folder;
  std::filesystem::path defs;     // automations.json
  std::filesystem::path runs;     // automation-runs.sqlite3
  std::filesystem::path secrets;  // automation-secrets.json
};
StorePaths store_paths(const std::filesystem::path& folder);

// Where the trigger watchers keep their state files: the folder "triggers" beside the
// automations' own folders (not created here).
std::filesystem::path trigger_state_folder(const std::filesystem::path& folder);

// The path of the automation's MEMORY.md; InvalidId for an id that is empty or holds anything
// but ASCII letters, digits, "-" and "_".
std::expected<std::filesystem::path, StoreFault> memory_path(const std::filesystem::path& folder,
                                                             std::string_view automation_id);
// The automation's folder (the parent of its MEMORY.md), with the same refusal.
std::expected<std::filesystem::path, StoreFault> automation_folder(
    const std::filesystem::path& folder, std::string_view automation_id);

// An automation run that is using a chat.
struct LiveRun {
  std::string chat_id;
  std::string run_id;
  Instant started{};
  bool seen_active = false;
  bool restored = false;  // rebuilt when the store opened
  bool resumed = false;   // a restored run's chat opened again
  // Stopped at its time limit: kept here too, for a mark the runs store could not save.
  bool timing_out = false;
};

// A run's record with its working data.
struct StoredRun {
  AutomationRun run;
  RunPayload payload;
};

// Why the automation store did not open: the folder or the definitions file (File), the runs
// database (Runs) or a live run found in it.
struct AutomationStoreOpenError {
  StoreFault fault;
};
// "automations: " + the fault's text.
std::string to_string(const AutomationStoreOpenError& error);

class AutomationHost {
 public:
  // Opens the store in `folder` (blocking: call on the pool). An unreadable or unsupported
  // definitions file, and an unreadable secrets file, are set aside with a warning and the store
  // starts empty; so is a runs database that is not a database or has a damaged page (set aside
  // as found, "<name>.corrupt-<ms>"), and a runs log that does not check out is copied aside.
  // The folder not creatable, the definitions unreadable for another reason, or the runs
  // database failing otherwise end the open.
  static std::expected<std::shared_ptr<AutomationHost>, AutomationStoreOpenError> open(
      const std::filesystem::path& folder, std::shared_ptr<AutomationHostHooks> hooks,
      std::shared_ptr<AutomationClock> clock, boost::asio::any_io_executor executor);

  AutomationHost(const AutomationHost&) = delete;
  AutomationHost& operator=(const AutomationHost&) = delete;

  const StorePaths& paths() const { return paths_; }
  AutomationHostHooks& hooks() const { return *hooks_; }
  Instant now() const { return clock_->now(); }

  // Definitions (blocking).
  DefsFile defs() const;
  std::optional<Automation> find_automation(std::string_view id) const;
  // Copies the definitions, lets `change` edit the copy (its error ends the change), writes the
  // file and installs the copy. A write that fails comes back as MethodError's Failed case.
  std::expected<void, MethodError> change_defs(
      const std::function<std::expected<void, MethodError>(DefsFile&)>& change);

  // change_defs, with the key's secrets removed in the same step: the secrets file is written
  // without the key before the definitions are, so a secrets write that fails ends the change
  // with nothing removed, and a definitions write that fails puts the secrets file back (the
  // secrets in memory are kept until the definitions are written).
  std::expected<void, MethodError> change_defs_dropping_secrets(
      const std::string& key,
      const std::function<std::expected<void, MethodError>(DefsFile&)>& change);

  // Secrets (blocking).
  Secrets secrets() const;
  // Sets the key to the object (removes it when empty) and writes the file when that changed; a
  // write that fails is the File fault and leaves the secrets as they were.
  std::expected<void, StoreFault> save_secrets(const std::string& key, boost::json::object value);

  // Runs (blocking); a failure is the StoreFault of the database or of a record that no longer
  // reads.
  std::expected<std::vector<AutomationRun>, StoreFault> query_runs(
      std::string_view clause, const std::vector<std::variant<std::string, std::int64_t>>& params);
  std::expected<std::vector<AutomationRun>, StoreFault> recent_runs(Instant since,
                                                                    std::int64_t limit);
  // The newest run whose chat is `chat_id`; none when the chat is no automation run's.
  std::expected<std::optional<AutomationRun>, StoreFault> newest_run_of_chat(
      std::string_view chat_id);
  std::expected<void, StoreFault> insert_run(const AutomationRun& run,
                                             std::string_view payload = "{}");
  std::expected<std::optional<AutomationRun>, StoreFault> load_run(std::string_view id);
  std::expected<void, StoreFault> update_run(const AutomationRun& run);
  std::expected<void, StoreFault> delete_runs_of(std::string_view automation_id);
  // The view's reads, answered from the run cache while it can follow the writes: the newest
  // `limit` runs created at or after `since` (newest first), and an automation's newest run.
  std::expected<std::vector<RunPtr>, StoreFault> view_runs(Instant since, std::size_t limit);
  std::expected<RunPtr, StoreFault> newest_run(std::string_view automation_id);

  // The view (blocking build; engine-thread publish).
  AutomationsView build_view();
  // Publishes the view unless it equals the last one; engine thread.
  void publish(AutomationsView view);
  // Builds on the pool and publishes; engine thread.
  boost::asio::awaitable<void> rebuild_snapshot();
  ViewPtr current_view() const { return view_.sender.borrow(); }
  util::WatchReceiver<ViewPtr> watch_view() const { return view_.sender.subscribe(); }
  std::uint64_t view_version() const { return view_.sender.version(); }
  // Ends the view's streams (shutdown); engine thread.
  void close_view() { view_.sender.close(); }

  // Chats of runs that were running when the engine last stopped (found at open).
  const std::vector<std::pair<std::string, std::string>>& live_run_chats() const {
    return live_run_chats_;
  }

  // Runs and their payloads (blocking).
  std::expected<std::optional<StoredRun>, StoreFault> load_stored_run(std::string_view id);
  std::expected<void, StoreFault> update_payload(std::string_view run_id,
                                                 const RunPayload& payload);
  // The runs of every automation whose status is one of `statuses`, oldest first at the records'
  // full precision; equal instants keep the order of `statuses`.
  std::expected<std::vector<AutomationRun>, StoreFault> runs_with_status(
      std::initializer_list<proto::AutomationRunStatus> statuses);
  // Queued, running and awaiting-input runs of every automation, oldest first.
  std::expected<std::vector<AutomationRun>, StoreFault> live_runs_in_store();
  // The same for one automation.
  std::expected<std::vector<AutomationRun>, StoreFault> live_runs_of(
      std::string_view automation_id);
  // Inserts the (automation, event) row unless it is there; true when it inserted.
  std::expected<bool, StoreFault> record_event(std::string_view automation_id,
                                               std::string_view event_id, std::string_view run_id,
                                               Instant at);
  // For each run whose trigger event id is new to its automation: the event row, then the run
  // (with an empty payload); all in one transaction. A row that fails is logged and left out.
  std::expected<void, StoreFault> record_event_runs(const std::vector<AutomationRun>& runs);
  // Runs `work` (blocking, calling the runs methods above) in one transaction of the runs
  // database: committed when it succeeds, rolled back on its error (or a failed commit), which
  // comes back. Other threads' runs calls wait until it ends.
  std::expected<void, StoreFault> in_runs_transaction(
      const std::function<std::expected<void, StoreFault>()>& work);
  // True when the (automation, event) row is there.
  std::expected<bool, StoreFault> has_event(std::string_view automation_id,
                                            std::string_view event_id);
  // Runs of the automation created at or after `since` that were not skipped.
  std::expected<std::int64_t, StoreFault> count_runs_since(std::string_view automation_id,
                                                           Instant since);
  // Drops the automation's final runs older than `cutoff` or beyond its newest `keep`, and its
  // event rows older than `cutoff`.
  std::expected<void, StoreFault> apply_retention(std::string_view automation_id, Instant cutoff,
                                                  std::int64_t keep);

  // The scheduler's shared state. Engine thread, except the live-run table (its own mutex).
  Instant created_at() const { return created_at_; }
  std::atomic<bool>& running() { return running_; }
  // Held by admission, each launch pass and each settlement, across waits.
  util::AsyncMutex& admission() { return admission_; }
  // One-permit wake-up of the host task: notifications given while it is busy count as one.
  void wake();
  // The engine is shutting down: no launch pass starts a run any more and the host task ends
  // at its next wake-up. Engine thread.
  void stop() {
    stopping_ = true;
    wake();
  }
  bool stopping() const { return stopping_; }
  // The run methods' own work (enqueue, launch, settlement, cancel), which outlives a caller
  // that stops waiting; shutdown waits for it.
  util::TaskTracker& tasks() { return tasks_; }
  // The trigger watchers' tasks (cancelled at shutdown) and the git watchers by repository
  // folder, each with the fingerprint of its fetch interval. Engine thread.
  struct GitWatcher {
    std::string fingerprint;
    util::TaskTracker::TaskId task = 0;
  };
  util::TaskTracker& watchers() { return watchers_; }
  std::map<std::string, GitWatcher>& git_watchers() { return git_watchers_; }
  // A watcher's report for the host task, which it wakes. Engine thread.
  void post_git_report(triggers::GitRefsReport report) {
    git_reports_.push_back(std::move(report));
    wake();
  }
  std::deque<triggers::GitRefsReport> take_git_reports() { return std::exchange(git_reports_, {}); }
  // The pull-request watchers by repository ("owner/name") and the Linear watcher, each with
  // the fingerprint of its settings, and their reports. Engine thread.
  std::map<std::string, GitWatcher>& pr_watchers() { return pr_watchers_; }
  std::optional<GitWatcher>& linear_watcher() { return linear_watcher_; }
  void post_pr_report(triggers::PrPollReport report) {
    pr_reports_.push_back(std::move(report));
    wake();
  }
  std::deque<triggers::PrPollReport> take_pr_reports() { return std::exchange(pr_reports_, {}); }
  void post_linear_report(std::vector<triggers::LinearIssue> issues) {
    linear_reports_.push_back(std::move(issues));
    wake();
  }
  std::deque<std::vector<triggers::LinearIssue>> take_linear_reports() {
    return std::exchange(linear_reports_, {});
  }
  // New pull-request events gathered per (automation, pull request) until their deadline, when
  // the tick fires them as one run. Engine thread.
  struct PendingPrBatch {
    std::string repo;
    triggers::PullRequest pull_request;
    std::vector<triggers::PullRequestEvent> events;
    Instant deadline{};
  };
  using PendingPrKey = std::pair<std::string, std::uint64_t>;
  std::map<PendingPrKey, PendingPrBatch>& pending_pr_batches() { return pending_pr_; }
  // The project's GitHub repository: its space row's, else gh's answer for its folder, asked
  // once per project for the engine's life (also when gh could not tell). Blocking.
  std::optional<std::string> repo_of(const ProjectInfo& project);
  // The Linear sign-in in progress, if any, and the lock that serializes token refreshes.
  // Engine thread.
  struct LinearLogin {
    std::string state = "idle";  // idle, pending, done, failed
    std::optional<std::string> user;
    std::optional<linear::LinearError> failure;  // why a failed sign-in failed
    std::string expected_state;
    util::TaskTracker::TaskId task = 0;
    std::function<void()> close_listener;  // frees the callback port at once
  };
  LinearLogin& linear_login() { return linear_login_; }
  util::AsyncMutex& linear_refresh() { return linear_refresh_; }
  // Taken by each approval or rejection of a proposed change for its whole run, so that one
  // change is never resolved twice.
  util::AsyncMutex& change_resolutions() { return change_resolutions_; }
  bool take_wake();
  // Notified by wake(); take_wake() says whether a wake is pending.
  util::Notifier& wake_notifier() { return wake_notifier_; }
  // The live-run table, keyed by chat id.
  std::vector<LiveRun> live_runs() const;
  void put_live_run(LiveRun run);
  void erase_live_run(const std::string& chat_id);
  // Changes the live run of `chat_id` in place; nothing when that chat holds none.
  void change_live_run(const std::string& chat_id, const std::function<void(LiveRun&)>& change);

 private:
  // The run stored under `id`, and with `with_payload` its payload (else a default one); none
  // when no run has that id.
  std::expected<std::optional<StoredRun>, StoreFault> read_run(std::string_view id,
                                                               bool with_payload);
  AutomationHost(StorePaths paths, std::shared_ptr<AutomationHostHooks> hooks,
                 std::shared_ptr<AutomationClock> clock, boost::asio::any_io_executor executor);
  // The statements behind insert_run and record_event, on a statement prepared once per batch
  // (`insert_run_with`, `record_event_with`); runs_mutex_ held.
  std::expected<void, StoreFault> insert_run_locked(const AutomationRun& run,
                                                    std::string_view payload);
  std::expected<void, StoreFault> insert_run_with(util::sqlite::Statement& stmt,
                                                  const AutomationRun& run,
                                                  std::string_view payload);
  std::expected<bool, StoreFault> record_event_locked(std::string_view automation_id,
                                                      std::string_view event_id,
                                                      std::string_view run_id, Instant at);
  std::expected<bool, StoreFault> record_event_with(util::sqlite::Statement& stmt,
                                                    std::string_view automation_id,
                                                    std::string_view event_id,
                                                    std::string_view run_id, Instant at);
  // Runs a DELETE ... RETURNING id of the automation's runs and tells the run cache; runs_mutex_
  // held.
  std::expected<void, StoreFault> delete_returning_locked(util::sqlite::Statement& stmt,
                                                          std::string_view automation_id);

  const StorePaths paths_;
  const std::shared_ptr<AutomationHostHooks> hooks_;
  const std::shared_ptr<AutomationClock> clock_;
  mutable std::mutex defs_mutex_;
  DefsFile defs_;  // guarded by defs_mutex_
  // Recursive: a runs transaction calls the other runs methods while it holds the lock.
  mutable std::recursive_mutex runs_mutex_;
  util::sqlite::Database runs_;  // guarded by runs_mutex_
  RunCache run_cache_;           // guarded by runs_mutex_
  mutable std::mutex secrets_mutex_;
  Secrets secrets_;                                                  // guarded by secrets_mutex_
  std::vector<std::pair<std::string, std::string>> live_run_chats_;  // chat → run, set at open
  util::Watch<ViewPtr> view_;                                        // engine thread
  const Instant created_at_;
  std::atomic<bool> running_{false};
  util::AsyncMutex admission_;  // engine thread
  util::Notifier wake_notifier_;
  bool wake_pending_ = false;  // engine thread
  bool stopping_ = false;      // engine thread
  mutable std::mutex live_mutex_;
  std::map<std::string, LiveRun> live_;  // guarded by live_mutex_
  util::TaskTracker tasks_;
  util::TaskTracker watchers_;
  std::map<std::string, GitWatcher> git_watchers_;                 // engine thread
  std::deque<triggers::GitRefsReport> git_reports_;                // engine thread
  std::map<std::string, GitWatcher> pr_watchers_;                  // engine thread
  std::optional<GitWatcher> linear_watcher_;                       // engine thread
  std::deque<triggers::PrPollReport> pr_reports_;                  // engine thread
  std::deque<std::vector<triggers::LinearIssue>> linear_reports_;  // engine thread
  std::map<PendingPrKey, PendingPrBatch> pending_pr_;              // engine thread
  std::mutex repo_cache_mutex_;
  std::map<std::string, std::optional<std::string>> repo_cache_;  // guarded by repo_cache_mutex_
  LinearLogin linear_login_;                                      // engine thread
  util::AsyncMutex linear_refresh_;                               // engine thread
  util::AsyncMutex change_resolutions_;                           // engine thread
};

using AutomationHostPtr = std::shared_ptr<AutomationHost>;

}  // namespace rovedizi::automations

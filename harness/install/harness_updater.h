#pragma once

// The agent update service: one status per tracked family, published whole on a watch channel
// after every change; checks that probe the installed program and ask its upstream feed;
// updates that run the program's own update command (or `brew upgrade`) and verify the
// version afterwards; the periodic sweep with its back-off and the five-minute change watch;
// automatic updates; the update preferences.
//
// Engine-thread object: every member runs on the updater's executor, and the statuses, the
// preferences and the running-update table need no lock. Programs, feeds, file checks and the
// preferences file run on the blocking pool. Work the updater starts on its own (sweeps,
// automatic updates, the return to "current" after an update) belongs to its task tracker;
// `stop` cancels the service token and that tracker.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "harness/install/antigravity_update.h"
#include "harness/install/async_semaphore.h"
#include "harness/install/codex_release.h"
#include "harness/install/feeds.h"
#include "harness/install/install_error.h"
#include "harness/install/update_plan.h"
#include "harness/install/update_status.h"
#include "harness/install/versions.h"
#include "harness/run_gate.h"
#include "process/updater_runner.h"
#include "util/cancel_token.h"
#include "util/notifier.h"
#include "util/shared_async_mutex.h"
#include "util/task_tracker.h"
#include "util/watch.h"

namespace rovedizi::harness::install {

// What the updater needs of the harness registry. Both functions may be called from the
// blocking pool.
struct AgentSource {
  // The families registered now.
  std::function<std::vector<HarnessKind>()> listed;
  // The family's program, or why there is none (NotListed, NoProgram). Blocking.
  std::function<std::expected<std::filesystem::path, InstallError>(HarnessKind)> executable;
};

struct UpdaterSettings {
  std::filesystem::path data_dir;
  // The tracked families, in publishing order (the registry's order, mock left out).
  std::vector<HarnessKind> agents;
  AgentSource source;
  FeedEndpoints feeds;
  util::http::Options http;  // user agent "rovedizi/0.4.0", 20 s per request
  std::chrono::milliseconds probe_limit = std::chrono::seconds(20);
  std::chrono::milliseconds update_limit = std::chrono::seconds(900);
  std::chrono::milliseconds updated_hold = std::chrono::seconds(4);
  // The families' run locks shared with session runs; none in tests that run no sessions.
  std::shared_ptr<RunGate> gate;
  // How many checks run at once in the whole engine.
  std::size_t check_permits = 2;
  // Antigravity's managed server: its pinned releases and the checks of any other release.
  ManagedServerSettings managed_server;
};

using Statuses = std::vector<HarnessUpdateStatus>;

class HarnessUpdater : public std::enable_shared_from_this<HarnessUpdater> {
 public:
  // Loads the preferences (blocking: build it off the engine thread or accept one small file
  // read) and makes each family's first record.
  static std::shared_ptr<HarnessUpdater> create(boost::asio::any_io_executor executor,
                                                UpdaterSettings settings);
  ~HarnessUpdater();

  // One family's check; success also when the family is skipped. Its failure is recorded in
  // the status and returned.
  boost::asio::awaitable<std::expected<void, InstallError>> check_one(HarnessKind kind);
  // Every family, one after the other; answers the snapshot.
  boost::asio::awaitable<Statuses> check_all();
  // The manual update entry: waits for the family's lock, then applies. Answers the version.
  boost::asio::awaitable<std::expected<std::string, InstallError>> apply(HarnessKind kind);
  // Cancels a running update still waiting, preparing or downloading.
  bool cancel_update(HarnessKind kind);
  HarnessUpdateStatus set_policy(HarnessKind kind, UpdatePolicy policy);
  HarnessUpdateStatus dismiss(HarnessKind kind, std::optional<std::string> version);
  // After the set of enabled families changed: a family not in `enabled` has its update
  // cancelled and, once none runs, its status back to dormant; the enabled families that are
  // dormant and not switched off get one background check. Never waits.
  void refresh_enabled(const std::vector<HarnessKind>& enabled);

  Statuses snapshot() const;
  util::WatchReceiver<Statuses> subscribe() const { return watch_.sender.subscribe(); }
  UpdatePolicy policy_of(HarnessKind kind) const { return prefs_.policy_of(kind); }
  const UpdatePreferences& preferences() const { return prefs_; }
  bool updating(HarnessKind kind) const { return running_.contains(kind.index()); }
  // Waits until no update runs (true), or until `limit` has passed (false); true as well when
  // the status channel ends.
  boost::asio::awaitable<bool> settle(std::chrono::steady_clock::duration limit);

  // Starts the periodic task once.
  void start_watcher();
  // One pass of the change watch: families whose program changed on disk are checked.
  boost::asio::awaitable<void> watch_cli_files();
  // Starts one change-watch pass as a task of the updater.
  void spawn_cli_change_pass();
  // The shutdown's first step, before it settles: no update starts from now on (manual or
  // automatic), and the running ones are cancelled, so those still waiting, preparing or
  // downloading end at once. One already installing runs to its end, which settle waits for;
  // only `stop` kills its command. Checks go on until `stop`.
  void refuse_updates();
  // Ends everything the updater runs; later checks fail with the shutdown text.
  void stop();
  util::TaskTracker& tasks() { return tasks_; }
  // Cancelled by `stop`: work the update service starts polls it.
  util::CancelToken service_token() const { return service_; }

 private:
  struct RunningUpdate {
    util::CancelToken cancel;
    std::string phase_at_start;
    bool automatic = false;
  };
  struct Fingerprint {
    std::filesystem::path canonical;
    std::uintmax_t size = 0;
    std::optional<std::int64_t> mtime_ns;
    bool operator==(const Fingerprint&) const = default;
    // The program's canonical path, size and change time, or none when it cannot be read.
    // Blocking.
    static std::optional<Fingerprint> of(const std::filesystem::path& program);
  };

  HarnessUpdater(boost::asio::any_io_executor executor, UpdaterSettings settings,
                 UpdatePreferences prefs);

  HarnessUpdateStatus& entry(HarnessKind kind);
  void publish();
  bool listed(HarnessKind kind) const;
  bool excluded(HarnessKind kind) const;
  void reset_dormant(HarnessKind kind);
  // Marks the check failed, or resets an agent excluded meanwhile to dormant (answering false).
  bool record_check_failure(HarnessKind kind, const UpdateFault& fault);
  void record_install_failure(HarnessKind kind, const std::string& message);
  // The release the last check read from the ACP registry is one the engine can install.
  bool pending_release_usable() const;
  util::SharedAsyncMutex& agent_lock(HarnessKind kind);
  util::SharedAsyncMutex& location_lock(const std::string& key);
  void save();

  boost::asio::awaitable<std::expected<void, InstallError>> check_harness(HarnessKind kind);
  // One program of a check, run while it holds the family's run lock shared.
  boost::asio::awaitable<std::expected<std::string, UpdateFault>> run_held(
      HarnessKind kind, process::UpdaterCommand command);
  // The Homebrew version of a Homebrew install: the formula API's and the local `brew info`'s,
  // the newer of the two; when both fail, the local failure with the API's before it.
  boost::asio::awaitable<std::expected<std::string, UpdateFault>> homebrew_latest(
      HarnessKind kind, HomebrewInstall brew);
  // Tells the update's waits that its token was cancelled.
  void wake_update_waits();
  // The install location's lock, or none once `token` is cancelled first.
  boost::asio::awaitable<std::optional<util::SharedAsyncMutex::Guard>> lock_location(
      std::string key, util::CancelToken token);
  // A download's progress, posted from the blocking pool while the phase is downloading.
  void post_progress(HarnessKind kind, std::uint64_t done, std::optional<std::uint64_t> total,
                     std::string message);
  boost::asio::awaitable<std::expected<std::string, InstallError>> apply_update(HarnessKind kind,
                                                                                bool automatic);
  // The steps of an update, each settling it on its own way out (the error it answers).
  struct UpdateStart;
  struct UpdateRun;
  // The status that may apply, the program and its route, read on the pool.
  boost::asio::awaitable<std::expected<UpdateStart, InstallError>> plan_update(HarnessKind kind);
  // Waits until no session of the family runs and the install location is free.
  boost::asio::awaitable<std::expected<void, InstallError>> hold_for_update(
      UpdateRun& run, RunGate::Hold& run_lock, util::SharedAsyncMutex::Guard& location);
  // The installed version when it is the latest already (the update settled as current).
  boost::asio::awaitable<std::optional<std::string>> already_current(UpdateRun& run);
  boost::asio::awaitable<std::expected<void, InstallError>> run_managed_server_plan(UpdateRun& run);
  boost::asio::awaitable<std::expected<void, InstallError>> run_codex_plan(UpdateRun& run);
  boost::asio::awaitable<std::expected<void, InstallError>> run_command_plan(UpdateRun& run);
  // The version the program reports after the update, or the update's failure.
  boost::asio::awaitable<std::expected<std::string, InstallError>> verify_update(UpdateRun& run);
  void record_updated(UpdateRun& run, const std::string& version);
  bool auto_update_due(HarnessKind kind) const;
  void maybe_start_auto_update(HarnessKind kind);
  static boost::asio::awaitable<void> auto_update_when_idle(std::shared_ptr<HarnessUpdater> self,
                                                            HarnessKind kind);
  static boost::asio::awaitable<void> return_to_current(std::shared_ptr<HarnessUpdater> self,
                                                        HarnessKind kind);
  static boost::asio::awaitable<void> run_periodic_checks(std::shared_ptr<HarnessUpdater> self);

  // Constant after construction.
  boost::asio::any_io_executor executor_;
  UpdaterSettings settings_;

  // Engine-thread state.
  UpdatePreferences prefs_;
  std::map<std::uint8_t, HarnessUpdateStatus> statuses_;
  util::Watch<Statuses> watch_;
  std::map<std::uint8_t, RunningUpdate> running_;
  std::map<std::uint8_t, std::unique_ptr<util::SharedAsyncMutex>> agent_locks_;
  std::map<std::string, std::unique_ptr<util::SharedAsyncMutex>> location_locks_;
  std::map<std::uint8_t, Fingerprint> fingerprints_;
  // The Antigravity release the ACP registry named at the last successful read.
  std::optional<AntigravityRelease> pending_antigravity_;
  util::SharedAsyncMutex save_lock_;
  util::CancelToken service_;
  // Notified whenever an update's token may have been cancelled.
  util::Notifier update_wake_;
  AsyncSemaphore checks_;
  bool watcher_started_ = false;
  bool stopping_ = false;
  util::TaskTracker tasks_;
};

}  // namespace rovedizi::harness::install

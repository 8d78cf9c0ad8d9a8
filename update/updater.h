// The self-updater of one engine core: the published status (UpdateStatus), ApplyUpdate, and
// the policy task that checks the feed on a schedule, stages and applies new releases by
// itself when automatic updates are on and the engine is idle, and restarts into a newer
// installed version.
//
// Engine-thread object, shared: the core keeps it for the RPC methods and the policy task holds
// a copy. Only `Managed` installs are ever staged or switched.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "update/error.h"
#include "update/layout.h"
#include "util/async_mutex.h"
#include "util/cancel_token.h"
#include "util/env.h"
#include "util/task_tracker.h"
#include "util/watch.h"

namespace rovedizi::update {

struct SelfUpdateStatus {
  std::optional<std::uint64_t> checked_at;  // ms since the epoch of the last good check
  std::string current_version;
  std::optional<std::string> latest_version;
  std::optional<std::string> error;  // the last failed check, with its causes
  bool update_available = false;

  bool operator==(const SelfUpdateStatus&) const = default;
};

SelfUpdateStatus initial_status();
// {"currentVersion", "latestVersion"?, "updateAvailable", "checkedAt"?, "error"?}.
boost::json::object status_json(const SelfUpdateStatus& status);

// ROVEDIZI_AUTO_UPDATE trimmed and lower-cased is "1", "yes" or "true".
bool auto_update_enabled(const util::EnvLookup& env);

struct UpdaterOptions {
  // The edge server's base URL: the feed is "{base}/releases" unless ROVEDIZI_RELEASES_URL
  // names one.
  std::string feed_base;
  util::EnvLookup env;
  // True when no session runs or waits and no terminal is open. Engine thread.
  std::function<bool()> idle_check;
  // The install layout; the process's own when empty.
  std::function<InstallLayout()> layout;
  // How long after an apply the restart comes.
  std::chrono::milliseconds restart_delay{800};
};

class Updater : public std::enable_shared_from_this<Updater> {
 public:
  static std::shared_ptr<Updater> create(boost::asio::any_io_executor executor,
                                         UpdaterOptions options);
  Updater(boost::asio::any_io_executor executor, UpdaterOptions options);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  util::WatchReceiver<SelfUpdateStatus> subscribe() const { return status_.sender.subscribe(); }
  const SelfUpdateStatus& status() const { return status_.sender.borrow(); }

  // Asks the policy task for a check now.
  void request_check();
  // Lets the policy task restart into a newer installed version (from its next iteration).
  void allow_restart();
  // Starts the policy task, its first check `initial_delay` from now (or at a wake).
  void start(std::chrono::milliseconds initial_delay);
  // Shutdown: ends the policy task, cancels its requests, closes the status channel (its
  // streams end). Await `tasks().wait()` afterwards.
  void stop();
  util::TaskTracker& tasks() { return tasks_; }

  // Internals shared with updater.cpp's tasks.
  bool idle() const { return !options_.idle_check || options_.idle_check(); }
  InstallLayout layout() const { return options_.layout ? options_.layout() : install_layout_of(); }
  const UpdaterOptions& options() const { return options_; }
  util::CancelToken cancel_token() const { return cancel_; }
  void publish(SelfUpdateStatus status) { status_.sender.send(std::move(status)); }
  // The policy task's sleep: ends after `delay`, at stop(), and, when `wakeable`, at a wake
  // (a wake during an unwakeable sleep does not end it, and counts for the next sleep).
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds delay, bool wakeable);
  bool stopped() const { return stopped_; }
  bool take_check_request() { return check_now_.exchange(false); }
  bool restart_allowed() const { return restart_allowed_.load(); }
  util::AsyncMutex& staging() { return staging_; }
  // Spawns the restart that follows an apply.
  void spawn_restart();

 private:
  boost::asio::any_io_executor executor_;
  UpdaterOptions options_;
  util::Watch<SelfUpdateStatus> status_;
  void wake();

  // Wakes of the policy task: counted, and the timer it sleeps on is cancelled.
  struct WakeTimer;
  std::unique_ptr<WakeTimer> wake_timer_;
  std::uint64_t wakes_ = 0;
  std::uint64_t seen_wakes_ = 0;
  bool stopped_ = false;
  std::atomic<bool> check_now_{false};
  std::atomic<bool> restart_allowed_{false};
  util::CancelToken cancel_;
  // One staging run at a time, so two runs of a version never share a staging folder.
  util::AsyncMutex staging_;
  util::TaskTracker tasks_;
};

using UpdaterPtr = std::shared_ptr<Updater>;

// ApplyUpdate: stages the latest release, makes it current and restarts; the version applied.
boost::asio::awaitable<std::expected<std::string, UpdateError>> apply(UpdaterPtr updater);

// The restart of the engine: the restart hook when one is installed, else the service
// manager's restart, which runs its program on the blocking pool.
boost::asio::awaitable<std::expected<void, UpdateError>> restart_service();

}  // namespace rovedizi::update

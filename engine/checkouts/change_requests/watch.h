#pragma once

// The checkout change-request watch. Every watch of one checkout, branch, upstream and
// repository shares one entry: one GitHub refresh schedule and the last good answer. A watch
// examines its checkout with git, refreshes the entry when it is due (one watcher at a time,
// under the entry's lock, so the others then reuse the answer), and yields an item only when the
// answer differs from the one it last yielded. Errors never reach the stream: a failed refresh
// backs off and the last good answer stays.
//
// Engine-thread objects: used on the executor the watcher was made with.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "engine/checkouts/source_control/branch_lookup.h"
#include "engine/checkouts/source_control/repository.h"
#include "engine/wire/rpc_types/repo_params.h"
#include "util/async_mutex.h"
#include "util/notifier.h"

namespace rovedizi::change_requests {

using Clock = std::chrono::steady_clock;
using source_control::CheckoutRemote;
using source_control::PullRequestSummary;

// One item of the stream.
struct CheckoutChangeRequest {
  std::string checkoutId;
  std::string deviceId;
  std::string cwd;
  std::string branch;
  std::optional<PullRequestSummary> changeRequest;
  std::string updatedAt;

  // Equal in everything but updatedAt.
  bool same_answer(const CheckoutChangeRequest& other) const;
};

// Where the watch's answers come from: git for the checkout, GitHub for its pull request.
class ChangeRequestSource {
 public:
  virtual ~ChangeRequestSource() = default;
  // The checkout's remote and branch; nothing when it is not a work tree or its head is
  // detached.
  virtual boost::asio::awaitable<std::optional<CheckoutRemote>> inspect(
      std::filesystem::path folder) = 0;
  virtual boost::asio::awaitable<source_control::BranchLookup> lookup(CheckoutRemote remote) = 0;
};

// The engine's source: git and gh through `runner`.
std::shared_ptr<ChangeRequestSource> gh_source(source_control::RunnerPtr runner);

// Time for the watches; tests advance a clock of their own in `sleep`.
struct WatchClock {
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<std::chrono::system_clock::time_point()> wall_now = [] {
    return std::chrono::system_clock::now();
  };
  // Waits `duration` on a timer of the current executor.
  std::function<boost::asio::awaitable<void>(Clock::duration)> sleep;
};

struct WatchKey {
  std::string checkout_id;
  std::string branch;
  std::optional<std::string> upstream;
  // Lower-cased host "/" owner "/" repo; empty when the remote address did not parse.
  std::string repository;

  auto operator<=>(const WatchKey&) const = default;
};

// The shared refresh state of one key; lives while a watch holds it.
struct WatchEntry {
  explicit WatchEntry(boost::asio::any_io_executor executor) : lock(std::move(executor)) {}
  std::size_t subscribers = 0;
  util::AsyncMutex lock;
  // Guarded by `lock`.
  Clock::time_point next_refresh_at{};
  std::uint32_t failures = 0;
  std::optional<source_control::GithubErrorKind> last_logged_error;
  std::optional<CheckoutChangeRequest> last_success;
};

class ChangeRequestWatcher {
 public:
  static constexpr std::chrono::seconds kIntervalWithPullRequest{120};
  static constexpr std::chrono::seconds kIntervalWithoutPullRequest{45};
  static constexpr std::chrono::seconds kBackoffBase{20};
  static constexpr std::chrono::seconds kBackoffMax{900};
  static constexpr std::chrono::seconds kInspectInterval{15};

  ChangeRequestWatcher(boost::asio::any_io_executor executor, std::string device_id,
                       std::shared_ptr<ChangeRequestSource> source, WatchClock clock = {});
  ChangeRequestWatcher(const ChangeRequestWatcher&) = delete;
  ChangeRequestWatcher& operator=(const ChangeRequestWatcher&) = delete;

  const std::string& device_id() const { return device_id_; }
  ChangeRequestSource& source() { return *source_; }
  const WatchClock& clock() const { return clock_; }
  boost::asio::any_io_executor executor() const { return executor_; }

  // The entry of `key`, made when none is held; counts the caller as a subscriber.
  std::shared_ptr<WatchEntry> acquire(const WatchKey& key);
  // The caller no longer holds `entry`; the last one out removes it.
  void release(const WatchKey& key, const std::shared_ptr<WatchEntry>& entry);
  std::size_t entry_count() const { return entries_.size(); }

  // Waits `duration`; false when the watcher was stopped before or during the wait.
  boost::asio::awaitable<bool> wait(Clock::duration duration);

  // Shutdown: every watch ends at its next step or wait. Called once.
  void stop();
  bool stopped() const { return stopped_; }

 private:
  boost::asio::any_io_executor executor_;
  std::string device_id_;
  std::shared_ptr<ChangeRequestSource> source_;
  WatchClock clock_;
  std::map<WatchKey, std::shared_ptr<WatchEntry>> entries_;
  std::shared_ptr<util::Notifier> stopping_;
  bool stopped_ = false;
};

// The wait before the next refresh after `failures` failed ones in a row: 20, 40, 80 … s, at
// most 900 s.
Clock::duration backoff_after(std::uint32_t failures);

// One stream: its checkout, the requested branch, the entry it holds and the item it yielded
// last.
class CheckoutWatch {
 public:
  CheckoutWatch(std::shared_ptr<ChangeRequestWatcher> watcher, std::string checkout_id,
                std::filesystem::path folder, std::optional<std::string> branch);
  ~CheckoutWatch();
  CheckoutWatch(const CheckoutWatch&) = delete;
  CheckoutWatch& operator=(const CheckoutWatch&) = delete;

  // The stream's next item; nothing when the engine shuts down.
  boost::asio::awaitable<std::optional<CheckoutChangeRequest>> run_refresh_loop();

 private:
  void hold(const WatchKey& key);

  std::shared_ptr<ChangeRequestWatcher> watcher_;
  std::string checkout_id_;
  std::filesystem::path folder_;
  std::optional<std::string> branch_;
  std::optional<WatchKey> key_;
  std::shared_ptr<WatchEntry> entry_;
  std::optional<CheckoutChangeRequest> last_emitted_;
};

// The checkout of a watch's folder could not be resolved: "Git repository context is
// unavailable".
struct NoRepositoryContext {};
inline std::string to_string(NoRepositoryContext) {
  return "Git repository context is unavailable";
}

// The handler's start: resolves the checkout of `params.cwd` (a checkout this device knows, as
// the caller checked) or fails with NoRepositoryContext. Nothing is examined until the first
// step.
boost::asio::awaitable<std::expected<std::unique_ptr<CheckoutWatch>, NoRepositoryContext>>
watch_checkout(rpc_types::CheckoutChangeRequestParams params,
               std::shared_ptr<ChangeRequestWatcher> watcher);

// The item as the wire carries it: checkoutId, deviceId, cwd, branch, changeRequest (the
// summary or null) and updatedAt, in that order.
boost::json::object serialize_checkout_change_request(const CheckoutChangeRequest& item);

}  // namespace rovedizi::change_requests

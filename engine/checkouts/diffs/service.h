#pragma once

// The diff-sync service: the checkouts diff sync follows, what has been published for them (the
// diff watch and the git status watch), the interest open chat views take in archived chats,
// and the locks that keep passes and discards apart.
//
// Engine-thread object: every member is used on the service's executor, so the maps need no
// locks; the live watch's callbacks (on the file-watch bridge's thread) only post a nudge to the
// executor. The assembly holds the service strongly; the loop and every task it starts hold it
// weakly, so dropping the engine core ends them. Owned tasks: the loop and the publishers (in
// `tasks`, cancelled at stop) and the discards (in `discards`, awaited at stop but never cut).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/checkouts/diffs/capture.h"
#include "engine/checkouts/diffs/git_status.h"
#include "engine/checkouts/diffs/snapshots/store.h"
#include "engine/checkouts/fs_watch/bridge.h"
#include "engine/checkouts/repos/checkout.h"
#include "engine/wire/rpc_types/workspace_results.h"
#include "registry/chat_list.h"
#include "registry/chats.h"
#include "registry/registry.h"
#include "util/async_mutex.h"
#include "util/notifier.h"
#include "util/once_cell.h"
#include "util/task_tracker.h"
#include "util/watch.h"

namespace rovedizi::diff_sync {

using Clock = std::chrono::steady_clock;
using CheckoutIdentity = repos::CheckoutIdentity;

struct CheckoutGitStatus {
  std::string checkoutId;
  std::string deviceId;
  std::string revision;
  std::vector<git_status::GitStatusEntry> entries;
  bool complete = true;
  bool operator==(const CheckoutGitStatus&) const = default;
};

using DiffList = std::shared_ptr<const std::vector<rpc_types::CheckoutDiff>>;
using StatusList = std::shared_ptr<const std::vector<CheckoutGitStatus>>;

// The edge server's diff sidecar: base URL and a bearer-token source (none when no token can be
// had).
struct EdgeSettings {
  std::string base_url;
  std::function<boost::asio::awaitable<std::optional<std::string>>()> token;
};

// A nudge channel of empty signals: the publisher waits on it; the entry closes it when dropped.
struct Nudge {
  explicit Nudge(boost::asio::any_io_executor executor) : notifier(std::move(executor)) {}
  std::uint64_t count = 0;
  Clock::time_point last{};
  bool closed = false;
  util::Notifier notifier;
  void send(Clock::time_point now) {
    if (closed) return;
    ++count;
    last = now;
    notifier.notify_all();
  }
};

struct WatchedCheckout {
  WatchedCheckout(CheckoutIdentity id, boost::asio::any_io_executor executor)
      : identity(std::move(id)), nudge(std::make_shared<Nudge>(std::move(executor))) {}
  ~WatchedCheckout();
  CheckoutIdentity identity;
  std::shared_ptr<Nudge> nudge;
  std::vector<registry::Chat> chats;
  std::optional<std::string> last_checksum;
  std::optional<Clock::time_point> unclaimed_since;
  std::vector<fs_watch::WatchHandle> registrations;
  bool dirty = false;
};

using WatchedCheckoutPtr = std::shared_ptr<WatchedCheckout>;

using TurnRecord = turn_snapshot::TurnRecord;

struct DiffSyncConfig {
  std::string device_id;
  std::filesystem::path data_dir;
  // The folder "~" stands for in chats' folders; without one such a folder is looked for as
  // written.
  std::optional<std::string> home;
  std::shared_ptr<registry::SharedRegistry> registry;
  // Raised after the service wrote a chat row.
  std::function<void()> registry_changed;
  std::optional<EdgeSettings> edge;
  bool cloud_device = false;
  std::chrono::milliseconds unclaimed_grace{120000};
  std::chrono::milliseconds interest_grace{30000};
  std::chrono::milliseconds repair_interval{120000};
  std::chrono::milliseconds debounce{500};
  // How long one turn snapshot may take.
  std::chrono::milliseconds snapshot_limit{120000};
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // The file-watch bridge of the live watches (the process-wide one when null).
  std::shared_ptr<fs_watch::WatchBridge> bridge;
};

class DiffSyncService : public std::enable_shared_from_this<DiffSyncService> {
 public:
  static std::shared_ptr<DiffSyncService> create(boost::asio::any_io_executor executor,
                                                 DiffSyncConfig config);
  ~DiffSyncService();

  const DiffSyncConfig& config() const { return config_; }
  const std::string& device_id() const { return config_.device_id; }
  boost::asio::any_io_executor executor() const { return executor_; }
  Clock::time_point now() const { return config_.now(); }
  // The folder a chat's runs work in for its stored folder (repos::chat_folder_path).
  std::string chat_folder(const std::string& stored) const;

  // Raises the wake signal: the loop runs a pass soon (kept while the loop is busy).
  void wake();

  util::WatchReceiver<DiffList> diffs() const { return diffs_.sender.subscribe(); }
  util::WatchReceiver<StatusList> statuses() const { return statuses_.sender.subscribe(); }
  const DiffList& diff_list() const { return diffs_.sender.borrow(); }
  const StatusList& status_list() const { return statuses_.sender.borrow(); }

  // The tracked entry of a checkout id, or null.
  WatchedCheckoutPtr checkout(const std::string& checkout_id) const;

  // Nudges the publisher of every tracked checkout: each captures its checkout again.
  void nudge_all();

  // Stops the loop and the publishers, drops the tracked checkouts and their watches, waits for
  // running discards and closes both watches (their streams end). Called once, by the shutdown.
  boost::asio::awaitable<void> stop();

  // ---- used by the loop, publishing and the handlers (same module) ----
  std::map<std::string, WatchedCheckoutPtr> tracked;
  std::map<std::string, CheckoutIdentity> identity_memo;
  // The chat list of the last pass and, per its row object, what the pass noted of it (whether
  // the row's folder was not there, whether it is this device's chat). An ordinary pass trusts
  // this for a row object that comes again unchanged; the list keeps every noted row alive, so
  // an address names one row object.
  std::shared_ptr<const registry::ChatList> noted_in;
  std::unordered_map<const registry::Chat*, std::uint8_t> row_notes;
  // The chats a viewer showed interest in, as the last full pass took them.
  std::set<std::string> last_watched;
  struct Interest {
    std::uint32_t count = 0;
    std::optional<Clock::time_point> released_at;
  };
  std::map<std::string, Interest> interest;
  // The snapshot of each chat's last turn, and the latest snapshot request of each chat whose
  // snapshot is still being taken (that request decides the record).
  std::map<std::string, TurnRecord> turns;
  std::map<std::string, std::uint64_t> turn_requests;
  std::uint64_t turn_sequence = 0;
  // Set once the previous engine's turn records are read back; null when nothing restores them.
  std::shared_ptr<util::OnceCell<bool>> turns_restored;
  util::AsyncMutex pass_lock;
  util::AsyncMutex discard_lock;
  util::AsyncMutex record_writes;  // one record file write at a time
  // The chats whose record write waits for its turn and has not begun: a change to such a
  // chat's record goes out with that write, so at most one write waits per chat.
  std::set<std::string> record_writes_waiting;
  util::TaskTracker tasks;
  util::TaskTracker discards;
  // The wake signal: set while a wake-up waits for the loop.
  bool wake_pending = false;
  util::Notifier wake_notifier;
  // The chat list the loop follows (the registry's chats view), set when the loop starts.
  std::function<std::vector<registry::Chat>()> current_chats;
  // The same list as the loop's channel holds it now, without copying its rows.
  std::function<std::shared_ptr<const registry::ChatList>()> current_chat_list;

  void publish_diffs(std::vector<rpc_types::CheckoutDiff> list);
  void publish_statuses(std::vector<CheckoutGitStatus> list);

 private:
  DiffSyncService(boost::asio::any_io_executor executor, DiffSyncConfig config);
  boost::asio::any_io_executor executor_;
  DiffSyncConfig config_;
  util::Watch<DiffList> diffs_;
  util::Watch<StatusList> statuses_;
  bool stopped_ = false;
};

using DiffSyncServicePtr = std::shared_ptr<DiffSyncService>;

// ---- publishing ----

// Prunes the diff watch to the tracked checkouts and, with an element, inserts or replaces it.
// Always advances the watch.
void update_diff_watch(DiffSyncService& service, std::optional<rpc_types::CheckoutDiff> element);

// Publishes a checkout's status into the git status watch; nothing for an untracked checkout,
// no wake-up for an identical status.
void publish_status(DiffSyncService& service, const std::string& checkout_id,
                    std::vector<git_status::GitStatusEntry> entries, bool complete);

// Captures the checkout and publishes the status, and, when the checksum changed, the diff watch
// and the edge sidecar of every linked chat. Never fails.
boost::asio::awaitable<void> publish_capture(DiffSyncServicePtr service, WatchedCheckoutPtr entry);

// The CheckoutDiff record of a capture.
rpc_types::CheckoutDiff checkout_diff_of(const DiffCapture& capture, std::string checkout_id,
                                         std::string device_id, const std::filesystem::path& cwd);

// The sidecar body of one chat: compact JSON in the fixed key order.
std::string sidecar_body(const DiffCapture& capture, const std::string& chat_id,
                         const std::string& device_id, const std::filesystem::path& cwd,
                         std::int64_t published_at_ms);

// ---- discards ----

// Takes the discard lock, discards, and (with an entry) republishes and nudges the entry
// whatever the outcome.
boost::asio::awaitable<Captured> discard_locked(DiffSyncServicePtr service,
                                                std::filesystem::path checkout,
                                                std::string expected_checksum);
boost::asio::awaitable<Captured> discard_and_republish(DiffSyncServicePtr service,
                                                       WatchedCheckoutPtr entry,
                                                       std::string expected_checksum);

// ---- interest ----

// Keeps an archived chat in diff sync while it lives; releasing it starts the interest grace.
class InterestGuard {
 public:
  InterestGuard() = default;
  InterestGuard(std::weak_ptr<DiffSyncService> service, std::string chat_id)
      : service_(std::move(service)), chat_id_(std::move(chat_id)) {}
  InterestGuard(InterestGuard&& other) noexcept
      : service_(std::move(other.service_)), chat_id_(std::move(other.chat_id_)) {
    other.service_.reset();
  }
  InterestGuard& operator=(InterestGuard&& other) noexcept;
  InterestGuard(const InterestGuard&) = delete;
  InterestGuard& operator=(const InterestGuard&) = delete;
  ~InterestGuard();

 private:
  std::weak_ptr<DiffSyncService> service_;
  std::string chat_id_;
};

InterestGuard acquire_interest(const DiffSyncServicePtr& service, const std::string& chat_id);
void release_interest(DiffSyncService& service, const std::string& chat_id);

}  // namespace rovedizi::diff_sync

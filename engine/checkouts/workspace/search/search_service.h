#pragma once

// WorkspaceSearch, the engine's one search service: the file-name indexes every file and folder
// search reads. One `CheckoutIndex` per searched checkout folder (at most 7; the least recently
// used goes when an eighth comes, "capacity"), dropped after 15 idle minutes ("idle"), and one
// index of the home folder, rescanned when a lookup finds it a minute old, evicted after 15
// idle minutes or when the home-folder picker closes (unless a warm request touched it).
//
// Thread-safe. The checkout table and the home state sit behind two mutexes never held
// together, and never while an index is freed: freeing runs on a "workspace-search-release"
// thread. The service owns every thread it starts (the reaper, home scans, releases) and joins
// them in `shutdown`, which the workspace file service calls at the core's shutdown; the
// threads hold no reference to the service, so the last owner may drop it anywhere.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/checkouts/workspace/search/checkout_index.h"
#include "engine/checkouts/workspace/search/home_index.h"
#include "engine/checkouts/workspace/search/search_error.h"
#include "util/named_thread.h"

namespace rovedizi::workspace::search {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct WorkspaceSearchConfig {
  std::optional<std::filesystem::path> home_root;  // canonical
  Clock clock;                                     // steady_clock::now when empty
  bool index_hidden = true;                        // passed to every checkout index
  std::chrono::milliseconds reaper_period{std::chrono::seconds(60)};
  std::chrono::seconds idle_limit{900};
  std::chrono::seconds home_rescan_age{60};
  std::size_t max_checkouts = 7;
  std::size_t home_cap = kHomeEntryCap;
  // Told of every eviction (root and reason), after it happened. Tests read it.
  std::function<void(const std::filesystem::path&, std::string_view)> on_evicted;
};

class WorkspaceSearch {
 public:
  explicit WorkspaceSearch(WorkspaceSearchConfig config);
  ~WorkspaceSearch();
  WorkspaceSearch(const WorkspaceSearch&) = delete;
  WorkspaceSearch& operator=(const WorkspaceSearch&) = delete;

  const std::optional<std::filesystem::path>& home_root() const { return config_.home_root; }
  // True when `root` is the home folder, compared component by component.
  bool is_home(const std::filesystem::path& root) const;

  // The live index of `root`, created (its first scan started) when absent. Never waits for a
  // scan. The creation error text when the folder cannot be indexed.
  std::expected<std::shared_ptr<CheckoutIndex>, SearchError> checkout_index(
      const std::filesystem::path& root, bool warm);

  // The current home index, starting a scan when there is none or it is a minute old; waits
  // at most `timeout` for a first one. None while none exists.
  std::shared_ptr<const HomeIndex> home_index(bool warm, std::chrono::milliseconds timeout);

  // The home-folder picker closed: evicts the home index (when `path` is the home folder) or
  // the checkout index of `path`, unless a warm request touched it.
  void release_home_folder(const std::filesystem::path& path);

  // One reaper pass: evicts what has been idle for the idle limit. The reaper thread runs it
  // every period; tests call it with an injected clock.
  void reap();

  // Stops the reaper, cancels every scan, releases every index and joins every thread.
  // Lookups afterwards still work but start no threads. Called once; later calls do nothing.
  void shutdown();

  // For tests and logs.
  std::size_t checkout_count() const;
  bool holds_checkout(const std::filesystem::path& root) const;

 private:
  struct CheckoutEntry {
    std::chrono::steady_clock::time_point last_used;
    bool warmed = false;
    std::shared_ptr<CheckoutIndex> index;
  };
  struct HomeState {
    std::shared_ptr<const HomeIndex> index;
    std::shared_ptr<std::atomic<bool>> scan;  // the running scan's token
    std::optional<std::chrono::steady_clock::time_point> last_used;
    bool warmed = false;
  };
  struct OwnedThread {
    util::NamedThread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::chrono::steady_clock::time_point now() const;
  void ensure_reaper();
  void reaper_loop();
  std::expected<void, SearchError> spawn(std::string name, std::function<void()> body);
  void release_on_worker(std::filesystem::path root, std::shared_ptr<CheckoutIndex> index,
                         std::string reason);
  void scan_home(std::shared_ptr<std::atomic<bool>> token);
  void evict_home_locked(std::unique_lock<std::mutex>& lock);

  const WorkspaceSearchConfig config_;

  mutable std::mutex checkouts_mutex_;
  std::map<std::filesystem::path, CheckoutEntry> checkouts_;  // guarded by checkouts_mutex_

  mutable std::mutex home_mutex_;
  std::condition_variable home_changed_;
  HomeState home_;  // guarded by home_mutex_

  std::mutex threads_mutex_;
  std::vector<OwnedThread> threads_;  // guarded by threads_mutex_
  bool stopping_ = false;             // guarded by threads_mutex_
  std::condition_variable stop_;
  std::once_flag reaper_once_;
  util::NamedThread reaper_;
};

}  // namespace rovedizi::workspace::search

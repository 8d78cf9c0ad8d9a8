/*
 * Caches search indexes: one per checkout folder, bounded by count and idle time, and one for the
 * home folder, rebuilt by a background scan when it grows old. Three mutexes guard separate state:
 * the checkout map, the home slot and the thread list. home_mutex_ may be held while
 * threads_mutex_ is taken, so the reverse order would risk a deadlock. Indexes leave their cache
 * under its lock but are released outside it, normally on a worker thread. Background work goes
 * through spawn, which refuses once shutdown has begun; shutdown then joins what is still running.
 */
#include "engine/checkouts/workspace/search/search_service.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

#include "engine/checkouts/workspace/paths.h"

namespace rovedizi::workspace::search {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

namespace {

long long millis_since(steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start).count();
}

}  // namespace

WorkspaceSearch::WorkspaceSearch(WorkspaceSearchConfig config) : config_(std::move(config)) {}

WorkspaceSearch::~WorkspaceSearch() {
  shutdown();
}

// Last-use and idle times follow the configured clock; scan ages and logged durations read
// steady_clock directly.
steady_clock::time_point WorkspaceSearch::now() const {
  return config_.clock ? config_.clock() : steady_clock::now();
}

// Each path lying within the other means they are the same folder. Without a configured home
// folder nothing is home.
bool WorkspaceSearch::is_home(const fs::path& root) const {
  return config_.home_root && path_within(root, *config_.home_root) &&
         path_within(*config_.home_root, root);
}

std::expected<void, SearchError> WorkspaceSearch::spawn(std::string name,
                                                        std::function<void()> body) {
  std::lock_guard lock(threads_mutex_);
  if (stopping_) return std::unexpected(SearchError::of(SearchError::Kind::Stopping));
  // Join the threads that have ended, so the list stays short.
  std::erase_if(threads_, [](OwnedThread& owned) {
    // The flag is set after the body has returned, so this join waits only for the thread to exit
    // and is short enough to do under the lock.
    if (!owned.done->load(std::memory_order_acquire)) return false;
    owned.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    auto thread = util::start_named_thread(std::move(name), 0, [body = std::move(body), done] {
      body();
      done->store(true, std::memory_order_release);
    });
    threads_.push_back(OwnedThread{std::move(thread), done});
  } catch (const std::exception& error) {
    // Each caller says what a thread that did not start means for it.
    return std::unexpected(SearchError::of(SearchError::Kind::ThreadNotStarted, error.what()));
  }
  return {};
}

// Runs at most once per service, on the first index request. If the thread fails to start it is
// not tried again, and idle indexes then stay until capacity, a release or shutdown removes them.
void WorkspaceSearch::ensure_reaper() {
  std::call_once(reaper_once_, [this] {
    std::lock_guard lock(threads_mutex_);
    if (stopping_) return;
    try {
      reaper_ = util::start_named_thread("workspace-search-reaper", 0, [this] { reaper_loop(); });
    } catch (const std::exception& error) {
      spdlog::warn("workspace search reaper did not start (error={})", error.what());
    }
  });
}

void WorkspaceSearch::reaper_loop() {
  std::unique_lock lock(threads_mutex_);
  while (!stopping_) {
    if (stop_.wait_for(lock, config_.reaper_period, [this] { return stopping_; })) break;
    // reap can call spawn, which takes threads_mutex_ itself; holding it here would deadlock.
    lock.unlock();
    reap();
    lock.lock();
  }
}

void WorkspaceSearch::reap() {
  const auto reading = now();
  std::vector<std::pair<fs::path, std::shared_ptr<CheckoutIndex>>> idle;
  {
    std::lock_guard lock(checkouts_mutex_);
    for (auto it = checkouts_.begin(); it != checkouts_.end();) {
      // The reading was taken before the lock, so an entry used since then can carry a later time;
      // the first test counts it as in use.
      if (it->second.last_used <= reading && reading - it->second.last_used >= config_.idle_limit) {
        idle.emplace_back(it->first, std::move(it->second.index));
        it = checkouts_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [root, index] : idle) release_on_worker(root, std::move(index), "idle");

  std::unique_lock lock(home_mutex_);
  if ((home_.index || home_.scan) && home_.last_used && *home_.last_used <= reading &&
      reading - *home_.last_used >= config_.idle_limit)
    evict_home_locked(lock);
}

// Needs home_mutex_ held and returns with it held, but lets go in between so that freeing the
// entries and running the observer block nobody. Callers must not rely on home state read before
// the call.
void WorkspaceSearch::evict_home_locked(std::unique_lock<std::mutex>& lock) {
  // Raising the token stops the walk, and clearing the slot makes scan_home discard its entries.
  // Waiters in home_index wake, see no scan and return null.
  if (home_.scan) home_.scan->store(true, std::memory_order_release);
  home_.scan.reset();
  auto dropped = std::move(home_.index);
  home_.last_used.reset();
  home_.warmed = false;
  home_changed_.notify_all();
  spdlog::info("workspace search home index evicted");
  lock.unlock();
  dropped.reset();
  if (config_.on_evicted && config_.home_root) config_.on_evicted(*config_.home_root, "home");
  lock.lock();
}

std::expected<std::shared_ptr<CheckoutIndex>, SearchError> WorkspaceSearch::checkout_index(
    const fs::path& root, bool warm) {
  ensure_reaper();
  const auto reading = now();
  std::optional<std::pair<fs::path, std::shared_ptr<CheckoutIndex>>> evicted;
  std::shared_ptr<CheckoutIndex> created;
  {
    // The lock covers lookup, creation and insertion, so two callers asking for the same new root
    // share one index.
    std::lock_guard lock(checkouts_mutex_);
    if (auto it = checkouts_.find(root); it != checkouts_.end()) {
      it->second.last_used = reading;
      it->second.warmed = it->second.warmed || warm;
      return it->second.index;
    }
    CheckoutIndexOptions options;
    options.include_hidden = config_.index_hidden;
    auto made = CheckoutIndex::create(root, config_.home_root, options);
    if (!made) return std::unexpected(made.error());
    created = std::move(*made);
    spdlog::info("workspace search index created (root={})", root.string());
    // Runs only after the new index was made, so a failed creation evicts nothing. The least
    // recently used entry goes, even if it was warmed.
    if (checkouts_.size() >= config_.max_checkouts) {
      auto oldest = checkouts_.begin();
      for (auto it = checkouts_.begin(); it != checkouts_.end(); ++it)
        if (it->second.last_used < oldest->second.last_used) oldest = it;
      evicted.emplace(oldest->first, std::move(oldest->second.index));
      checkouts_.erase(oldest);
    }
    checkouts_.emplace(root, CheckoutEntry{reading, warm, created});
  }
  if (evicted) release_on_worker(evicted->first, std::move(evicted->second), "capacity");
  // Logs the first scan once it completes, unless the index went meanwhile.
  (void)spawn("workspace-search-scan-log", [index = std::weak_ptr<CheckoutIndex>(created), root,
                                            start = steady_clock::now()] {
    auto held = index.lock();
    if (!held) return;
    if (held->wait_scanned(std::chrono::seconds(600)) && !held->released())
      spdlog::info("workspace search index scanned (root={}, files={}, scan_ms={}, arena_bytes={})",
                   root.string(), held->files(), millis_since(start), held->arena_bytes());
  });
  return created;
}

void WorkspaceSearch::release_on_worker(fs::path root, std::shared_ptr<CheckoutIndex> index,
                                        std::string reason) {
  if (!index) return;
  // Cancelled on the caller's thread, before the worker starts, so work on an evicted index can
  // stop early.
  index->cancel();
  auto body = [root, index, reason, observer = config_.on_evicted]() mutable {
    const std::size_t files = index->files();
    const std::size_t bytes = index->arena_bytes();
    index->release();
    index.reset();
    spdlog::info("workspace search index evicted (root={}, reason={}, files={}, arena_bytes={})",
                 root.string(), reason, files, bytes);
    if (observer) observer(root, reason);
  };
  // The body holds a copy of the pointer, so the index is still at hand here when spawn refuses,
  // as it does during shutdown. The observer is then called on this thread.
  if (!spawn("workspace-search-release", body)) {
    // Dropped here, without a log line.
    index->release();
    index.reset();
    if (config_.on_evicted) config_.on_evicted(root, reason);
  }
}

std::shared_ptr<const HomeIndex> WorkspaceSearch::home_index(bool warm,
                                                             std::chrono::milliseconds timeout) {
  ensure_reaper();
  const auto reading = now();
  std::unique_lock lock(home_mutex_);
  home_.last_used = reading;
  home_.warmed = home_.warmed || warm;
  // Compared with steady_clock and not now(), because scan_home stamps scanned_at from
  // steady_clock.
  const bool old =
      home_.index && steady_clock::now() - home_.index->scanned_at >= config_.home_rescan_age;
  if ((!home_.index || old) && !home_.scan && config_.home_root) {
    auto token = std::make_shared<std::atomic<bool>>(false);
    // While this token is set no second scan starts.
    home_.scan = token;
    if (auto started = spawn("workspace-search-home", [this, token] { scan_home(token); });
        !started) {
      home_.scan.reset();
      spdlog::warn("home search index did not start (error={})", to_string(started.error()));
    }
  }
  // An old index is returned at once while its replacement is scanned, so a caller waits only when
  // there is none.
  if (home_.index) return home_.index;
  if (!home_.scan || timeout.count() <= 0) return nullptr;
  // The wait gives up home_mutex_, which scan_home needs to publish. It also ends when the scan is
  // dropped without a result.
  home_changed_.wait_for(lock, timeout, [this] { return home_.index || !home_.scan; });
  return home_.index;
}

void WorkspaceSearch::scan_home(std::shared_ptr<std::atomic<bool>> token) {
  const auto start = steady_clock::now();
  auto entries = scan_home_entries(*config_.home_root, *token, config_.home_cap);
  auto index = std::make_shared<HomeIndex>();
  index->entries = std::move(entries);
  index->scanned_at = steady_clock::now();
  std::lock_guard lock(home_mutex_);
  // The walk ran without the lock. If an eviction or shutdown cleared the slot, or a newer scan
  // took it, this result is discarded.
  if (home_.scan != token || token->load(std::memory_order_acquire)) return;
  spdlog::info("workspace search home index scanned (root={}, entries={}, scan_ms={})",
               config_.home_root->string(), index->entries.size(), millis_since(start));
  home_.index = std::move(index);
  home_.scan.reset();
  home_changed_.notify_all();
}

// Drops the index of a folder no longer needed, unless a warm request marked it; unknown folders
// are ignored.
void WorkspaceSearch::release_home_folder(const fs::path& path) {
  if (is_home(path)) {
    std::unique_lock lock(home_mutex_);
    if ((home_.index || home_.scan) && !home_.warmed) evict_home_locked(lock);
    return;
  }
  std::shared_ptr<CheckoutIndex> released;
  {
    std::lock_guard lock(checkouts_mutex_);
    auto it = checkouts_.find(path);
    if (it == checkouts_.end() || it->second.warmed) return;
    released = std::move(it->second.index);
    checkouts_.erase(it);
  }
  release_on_worker(path, std::move(released), "released");
}

// The order matters: refuse new threads, end the reaper, cancel the work, join the threads, then
// release the indexes those threads may still be using. A second call returns at once.
void WorkspaceSearch::shutdown() {
  {
    std::lock_guard lock(threads_mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  stop_.notify_all();
  // This also waits for an ensure_reaper call in progress, so reaper_ is not being assigned when
  // it is joined.
  std::call_once(reaper_once_, [] {});  // no reaper starts after this
  reaper_.join();
  std::map<fs::path, CheckoutEntry> checkouts;
  {
    std::lock_guard lock(checkouts_mutex_);
    checkouts.swap(checkouts_);
  }
  for (auto& [root, entry] : checkouts) entry.index->cancel();
  {
    std::lock_guard lock(home_mutex_);
    if (home_.scan) home_.scan->store(true, std::memory_order_release);
    home_.scan.reset();
    home_changed_.notify_all();
  }
  std::vector<OwnedThread> threads;
  {
    std::lock_guard lock(threads_mutex_);
    threads.swap(threads_);
  }
  // No mutex is held here, since a running scan_home needs home_mutex_ to finish.
  for (auto& owned : threads) owned.thread.join();
  for (auto& [root, entry] : checkouts) entry.index->release();
}

std::size_t WorkspaceSearch::checkout_count() const {
  std::lock_guard lock(checkouts_mutex_);
  return checkouts_.size();
}

bool WorkspaceSearch::holds_checkout(const fs::path& root) const {
  std::lock_guard lock(checkouts_mutex_);
  return checkouts_.contains(root);
}

}  // namespace rovedizi::workspace::search

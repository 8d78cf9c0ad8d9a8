/*
 * Registrations enter through `watch` and leave when a handle resets; both bump a generation
 * counter and see to it that a batch runs. The worker waits for the burst to settle, then
 * `run_bridge` works out the wanted native watches from scratch, applies the difference and sends
 * rescans where coverage changed. Events come back through `dispatch_event`, which matches them
 * against the registrations, not against the native watches. Both delivery paths collect callbacks
 * under a lock and call them after releasing it.
 */
#include "engine/checkouts/fs_watch/bridge.h"

#include <pthread.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

namespace rovedizi::fs_watch {

namespace fs = std::filesystem;

namespace {

using Watches = std::map<fs::path, bool>;

// True when `path` is `base` or lies below it, compared component by component.
bool starts_with(const fs::path& path, const fs::path& base) {
  // Comparing components keeps `/a/bc` from counting as below `/a/b`, which a plain string prefix
  // test would accept.
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

bool covers(const fs::path& watch, bool recursive, const fs::path& path) {
  return path == watch || (recursive && starts_with(path, watch));
}

// `run_bridge` compares this set before and after a pass to tell whether a registration's coverage
// changed.
Watches covering_set(const Watches& watches, const fs::path& path) {
  Watches out;
  for (const auto& [p, r] : watches)
    if (covers(p, r, path)) out.emplace(p, r);
  return out;
}

struct Registration {
  fs::path path;
  // Shared so that a delivery can copy the pointer under the lock and call it afterwards, even if
  // the registration is erased in between.
  std::shared_ptr<Callback> callback;
  // The same flag the WatchHandle holds, so `armed()` needs no lock of the bridge.
  std::shared_ptr<std::atomic<bool>> armed;
  bool recursive = false;
};

}  // namespace

struct WatchBridge::Impl {
  // State lock: the established watches, the paths that failed, the shared native watcher.
  std::mutex state_mutex;
  Watches watches;
  // Later passes skip these paths; an entry leaves once no registration names its path.
  std::set<fs::path> failed;
  std::unique_ptr<fs_events::Watcher> shared;

  // Batch lock.
  std::mutex batch_mutex;
  // Counts change requests. The worker compares it with the value it last saw to learn whether
  // more work arrived.
  std::uint64_t generation = 0;
  bool running = false;

  // Registration lock; taken after the state lock, never before it.
  std::mutex reg_mutex;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, Registration> registrations;

  std::atomic<std::uint64_t> reconciliations{0};
};

WatchHandle::WatchHandle(WatchHandle&& other) noexcept
    : bridge_(std::move(other.bridge_)),
      armed_(std::move(other.armed_)),
      id_(std::exchange(other.id_, 0)) {}

WatchHandle& WatchHandle::operator=(WatchHandle&& other) noexcept {
  if (this != &other) {
    // The old registration must go before its members are overwritten, or nothing would be left to
    // drop it by. The self check above keeps `h = std::move(h)` from dropping its own
    // registration.
    reset();
    bridge_ = std::move(other.bridge_);
    armed_ = std::move(other.armed_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

WatchHandle::~WatchHandle() {
  reset();
}

void WatchHandle::reset() {
  // Moving the pointer out makes a second reset do nothing, and the local copy keeps the bridge
  // alive until `drop_watch` returns.
  if (auto bridge = std::move(bridge_)) bridge->drop_watch(id_);
  armed_.reset();
  id_ = 0;
}

WatchBridge::WatchBridge() : impl_(std::make_unique<Impl>()) {}
WatchBridge::~WatchBridge() = default;

std::shared_ptr<WatchBridge> WatchBridge::process() {
  // Never destroyed: the bridge lives until the process ends.
  static auto* bridge = new std::shared_ptr<WatchBridge>(create());
  return *bridge;
}

std::shared_ptr<WatchBridge> WatchBridge::create() {
  // The constructor is private, so `make_shared` cannot reach it. Shared ownership is required
  // because `watch` and `schedule_batch` call `shared_from_this`.
  return std::shared_ptr<WatchBridge>(new WatchBridge());
}

WatchHandle WatchBridge::watch(const fs::path& path, bool recursive, Callback callback) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) canonical = path;
  auto armed = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t id;
  {
    std::lock_guard lock(impl_->reg_mutex);
    // Incrementing first makes 1 the first id and leaves 0 for an empty handle.
    id = ++impl_->next_id;
    impl_->registrations[id] =
        Registration{canonical, std::make_shared<Callback>(std::move(callback)), armed, recursive};
  }
  // The registration must be stored before the generation rises: a worker that has seen the new
  // generation then also finds the registration.
  schedule_batch();
  return WatchHandle(shared_from_this(), std::move(armed), id);
}

void WatchBridge::drop_watch(std::uint64_t id) {
  bool removed = false;
  Registration dropped;
  {
    std::lock_guard lock(impl_->reg_mutex);
    auto it = impl_->registrations.find(id);
    if (it != impl_->registrations.end()) {
      // Moved out so that the callback is destroyed after the lock is released. Its captures may
      // own handles whose destructors come back here and take the same mutex.
      dropped = std::move(it->second);
      impl_->registrations.erase(it);
      removed = true;
    }
  }
  if (removed) schedule_batch();
}

std::map<fs::path, bool> WatchBridge::established() const {
  std::lock_guard lock(impl_->state_mutex);
  return impl_->watches;
}

std::uint64_t WatchBridge::reconciliations() const {
  return impl_->reconciliations.load();
}

void WatchBridge::schedule_batch() {
  {
    std::lock_guard lock(impl_->batch_mutex);
    // Raising the generation and testing `running` under one lock closes the gap with a worker
    // about to stop: it either notices the new generation or has already cleared `running`, and
    // then a new worker starts.
    ++impl_->generation;
    if (impl_->running) return;
    impl_->running = true;
  }
  try {
    // The captured pointer keeps the bridge alive for as long as the detached thread runs.
    std::thread worker([self = shared_from_this()] { self->batch_worker(); });
    ::pthread_setname_np(worker.native_handle(), "fs-watch batch");
    worker.detach();
  } catch (const std::exception& error) {
    spdlog::debug("fs-watch: batch worker spawn failed; applying inline error={}", error.what());
    {
      std::lock_guard lock(impl_->batch_mutex);
      impl_->running = false;
    }
    run_bridge();
  }
}

void WatchBridge::batch_worker() {
  using namespace std::chrono_literals;
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t seen;
    {
      std::lock_guard lock(impl_->batch_mutex);
      seen = impl_->generation;
    }
    // Collect a burst of requests: 100 ms of quiet, at most about a second.
    for (;;) {
      // With requests at 0, 60 and 150 ms, the checks at about 100 and 200 ms find a new
      // generation and the one at 300 ms does not, so the pass starts then.
      std::this_thread::sleep_for(100ms);
      std::uint64_t now_gen;
      {
        std::lock_guard lock(impl_->batch_mutex);
        now_gen = impl_->generation;
      }
      if (now_gen == seen) break;
      seen = now_gen;
      if (std::chrono::steady_clock::now() - start >= 1s) break;
    }
    try {
      run_bridge();
    } catch (const std::exception& error) {
      spdlog::debug("fs-watch: reconciliation failed error={}", error.what());
      std::lock_guard lock(impl_->batch_mutex);
      impl_->running = false;
      return;
    }
    std::lock_guard lock(impl_->batch_mutex);
    // A request that arrived during the pass makes the generation differ from `seen`, so the
    // worker goes round again instead of stopping.
    if (impl_->generation == seen) {
      impl_->running = false;
      return;
    }
  }
}

void WatchBridge::run_bridge() {
  std::vector<std::shared_ptr<Callback>> rescans;
  {
    std::lock_guard state(impl_->state_mutex);
    Watches desired;
    {
      std::lock_guard reg(impl_->reg_mutex);
      // Registrations of one path merge by OR: one flat and one recursive subscriber give a single
      // recursive entry.
      for (const auto& [id, registration] : impl_->registrations)
        desired[registration.path] = desired[registration.path] || registration.recursive;
    }
    // Forgetting a failed path that nobody wants any more lets a later registration of it be tried
    // afresh.
    std::erase_if(impl_->failed, [&](const fs::path& path) { return !desired.contains(path); });
    const Watches old = impl_->watches;

    // Repeats because a failed recursive watch uncovers the paths below it. If `/a` (recursive)
    // fails, the next plan contains `/a/b`, which `/a` had hidden. Each repeat follows at least
    // one new entry in `failed`, so the loop ends.
    for (;;) {
      // The plan: every candidate that no other recursive candidate already covers.
      Watches plan;
      for (const auto& [path, recursive] : desired) {
        if (impl_->failed.contains(path)) continue;
        bool covered = false;
        for (const auto& [other, other_recursive] : desired) {
          if (other != path && other_recursive && !impl_->failed.contains(other) &&
              starts_with(path, other)) {
            covered = true;
            break;
          }
        }
        if (!covered) plan.emplace(path, recursive);
      }
      if (plan == impl_->watches) break;

      for (auto it = impl_->watches.begin(); it != impl_->watches.end();) {
        auto wanted = plan.find(it->first);
        // A changed recursive flag counts as a different watch: it is removed here and added again
        // below.
        if (wanted != plan.end() && wanted->second == it->second) {
          ++it;
          continue;
        }
        if (impl_->shared) {
          if (auto removed = impl_->shared->remove(it->first); !removed)
            spdlog::debug("fs-watch: unwatch failed path={} error={}", it->first.string(),
                          removed.error().display());
        }
        it = impl_->watches.erase(it);
      }

      bool any_failed = false;
      for (const auto& [path, recursive] : plan) {
        auto held = impl_->watches.find(path);
        if (held != impl_->watches.end() && held->second == recursive) continue;
        std::expected<void, fs_events::WatchError> added;
        std::error_code ec;
        (void)fs::symlink_status(path, ec);
        if (ec) {
          fs_events::WatchError error;
          error.kind = fs_events::WatchError::Kind::PathNotFound;
          error.paths = {path};
          added = std::unexpected(error);
        } else {
          if (!impl_->shared) {
            // The bridge owns the watcher, so a strong pointer in its handler would form a cycle
            // and neither would be freed.
            std::weak_ptr<WatchBridge> weak = weak_from_this();
            auto made = fs_events::Watcher::create([weak](const fs_events::Report& report) {
              if (auto bridge = weak.lock()) bridge->dispatch_event(report);
            });
            if (made) {
              impl_->shared = std::move(*made);
            } else {
              added = std::unexpected(made.error());
            }
          }
          // Without a watcher, `added` keeps the creation error and the path is recorded as
          // failed.
          if (impl_->shared) added = impl_->shared->add(path, recursive);
        }
        if (added) {
          impl_->watches[path] = recursive;
        } else {
          spdlog::debug("fs-watch: watch failed path={} error={}", path.string(),
                        added.error().display());
          impl_->failed.insert(path);
          any_failed = true;
        }
      }
      if (!any_failed) break;
    }

    // Registrations that just became covered, or whose covering watches changed, read again.
    std::lock_guard reg(impl_->reg_mutex);
    // The registration lock was free during the native calls, so this may meet entries that were
    // not in `desired`. One that an existing watch covers is armed now; the rest wait for the next
    // pass.
    for (auto& [id, registration] : impl_->registrations) {
      auto now = covering_set(impl_->watches, registration.path);
      if (now.empty()) {
        registration.armed->store(false, std::memory_order_release);
        continue;
      }
      bool was = registration.armed->exchange(true, std::memory_order_acq_rel);
      if (!was || covering_set(old, registration.path) != now)
        rescans.push_back(registration.callback);
    }
  }
  // Counted before the callbacks run, so whoever receives a rescan already sees its pass in
  // `reconciliations()`.
  impl_->reconciliations.fetch_add(1);
  const auto rescan = fs_events::Event::rescan_event();
  for (const auto& callback : rescans) (*callback)(rescan);
}

void WatchBridge::dispatch_event(const fs_events::Report& report) {
  const auto* event = std::get_if<fs_events::Event>(&report);
  if (!event) {
    spdlog::debug("fs-watch: watcher error error={}",
                  std::get<fs_events::WatchError>(report).display());
    return;
  }
  std::vector<std::shared_ptr<Callback>> matched;
  {
    std::lock_guard lock(impl_->reg_mutex);
    for (const auto& [id, registration] : impl_->registrations) {
      // An event without paths cannot be narrowed down, so it goes to every registration.
      bool match = event->paths.empty();
      for (const auto& path : event->paths) {
        if (match) break;
        // For `/w/a/b`, a recursive `/w` matches and so does a flat `/w/a`, its parent; a flat
        // `/w` does not.
        match = (registration.recursive && starts_with(path, registration.path)) ||
                path == registration.path || path.parent_path() == registration.path;
      }
      if (match) matched.push_back(registration.callback);
    }
  }
  for (const auto& callback : matched) (*callback)(*event);
}

bool ref_change_filter(const fs_events::Event& event) {
  if (event.rescan) return true;
  for (const auto& path : event.paths) {
    std::string text = path.string();
    // The closing separator is part of the pattern, so an event for the `refs` folder itself does
    // not match, while `refs/heads/main` does.
    if (text.find("/refs/") != std::string::npos || text.find("\\refs\\") != std::string::npos)
      return true;
    if (text.ends_with("packed-refs")) return true;
  }
  return false;
}

WatchHandle watch_refs(WatchBridge& bridge, const fs::path& git_dir, std::function<void()> wake) {
  return bridge.watch(git_dir, true, [wake = std::move(wake)](const fs_events::Event& event) {
    if (ref_change_filter(event) && wake) wake();
  });
}

}  // namespace rovedizi::fs_watch

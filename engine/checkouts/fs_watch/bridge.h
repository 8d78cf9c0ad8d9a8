#pragma once

// The process-wide file-system watch bridge. Any number of subscribers register a path, a
// recursive flag and a callback; the bridge folds every registration into the smallest set of
// native watches (a recursive watch covers every path below it), keeps that set in step with the
// registrations in batches on a short-lived thread named "fs-watch batch", and hands each
// file-system event to every registration it concerns.
//
// A registration that becomes covered (its first batch, or a batch that changed the watches
// covering it) gets one rescan event, so that it reads again whatever it shows. Native watches
// change in place (inotify), so no other registration is owed a rescan by a batch.
//
// Thread-safety: everything here may be called from any thread. Callbacks run on the native
// watcher's thread or on the batch thread, never under a lock of the bridge; they must not
// block, and may register or drop watches.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "platform/fs_events/fs_events.h"

namespace rovedizi::fs_watch {

using Callback = std::function<void(const fs_events::Event&)>;

class WatchBridge;

// A registration; dropping it removes the registration (the native watch goes in the next
// batch). Movable.
class WatchHandle {
 public:
  WatchHandle() = default;
  WatchHandle(WatchHandle&& other) noexcept;
  WatchHandle& operator=(WatchHandle&& other) noexcept;
  WatchHandle(const WatchHandle&) = delete;
  WatchHandle& operator=(const WatchHandle&) = delete;
  ~WatchHandle();

  // True while an established native watch covers the registered path.
  bool armed() const { return armed_ && armed_->load(std::memory_order_acquire); }
  std::uint64_t id() const { return id_; }
  explicit operator bool() const { return bridge_ != nullptr; }

 private:
  friend class WatchBridge;
  WatchHandle(std::shared_ptr<WatchBridge> bridge, std::shared_ptr<std::atomic<bool>> armed,
              std::uint64_t id)
      : bridge_(std::move(bridge)), armed_(std::move(armed)), id_(id) {}
  void reset();

  std::shared_ptr<WatchBridge> bridge_;
  std::shared_ptr<std::atomic<bool>> armed_;
  std::uint64_t id_ = 0;
};

class WatchBridge : public std::enable_shared_from_this<WatchBridge> {
 public:
  // The process-wide bridge, made on first use and never destroyed.
  static std::shared_ptr<WatchBridge> process();
  // A bridge of its own, for tests.
  static std::shared_ptr<WatchBridge> create();
  ~WatchBridge();

  // Registers `path` (canonicalized; as given when that fails). Blocking (it resolves the
  // path): run it on the pool. Returns before a native watch exists; the callback's first
  // rescan event says the registration is live.
  WatchHandle watch(const std::filesystem::path& path, bool recursive, Callback callback);

  // The native watches established now (path and recursive flag).
  std::map<std::filesystem::path, bool> established() const;
  // How many reconciliations have run.
  std::uint64_t reconciliations() const;

  // Event delivery, as the native watcher calls it (also for tests).
  void dispatch_event(const fs_events::Report& report);

 private:
  friend class WatchHandle;
  struct Impl;
  WatchBridge();
  void drop_watch(std::uint64_t id);
  void schedule_batch();
  void batch_worker();
  void run_bridge();

  std::unique_ptr<Impl> impl_;
};

// True for a rescan event, or an event with a path under a "refs" folder or ending in
// "packed-refs": the filter of the repository-ref watches.
bool ref_change_filter(const fs_events::Event& event);

// A recursive watch of a repository's git folder that calls `wake` for every event that passes
// `ref_change_filter`. Blocking, like `watch`.
WatchHandle watch_refs(WatchBridge& bridge, const std::filesystem::path& git_dir,
                       std::function<void()> wake);

}  // namespace rovedizi::fs_watch

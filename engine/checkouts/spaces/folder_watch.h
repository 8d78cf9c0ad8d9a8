#pragma once

// A space folder's git watch: a registration with the process-wide file-system watch bridge
// that calls `signal` whenever an entry named ".git" directly in the folder changes (a
// repository initialised, a clone finishing, a .git folder deleted) or the bridge asks for a
// rescan. The spaces service pokes the space's stamper with it, so gitDetected follows within
// the stamper's debounce instead of at the next tick.
//
// Thread-safety: `signal` is called on the bridge's threads and must not block. The handle's
// registration sits behind its own mutex; dropping the handle removes the registration.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "engine/checkouts/fs_watch/bridge.h"
#include "platform/fs_events/fs_events.h"

namespace rovedizi::spaces {

struct SpaceFolderWatch {
  SpaceFolderWatch(std::filesystem::path folder, std::function<void()> on_signal)
      : path(std::move(folder)), signal(std::move(on_signal)) {}

  const std::filesystem::path path;
  const std::function<void()> signal;
  std::mutex mutex;
  fs_watch::WatchHandle registration;  // guarded by mutex
};

// True for a rescan event or an event naming an entry whose last component is exactly ".git".
bool folder_watch_wants_signal(const fs_events::Event& event);

// Registers the watch with `bridge` (the process-wide bridge when null), replacing an earlier
// registration of the same handle. Blocking (the bridge resolves the path): run it on the pool.
// A handle already gone is not registered.
void register_folder_watch(std::weak_ptr<SpaceFolderWatch> handle,
                           std::shared_ptr<fs_watch::WatchBridge> bridge = nullptr);

}  // namespace rovedizi::spaces

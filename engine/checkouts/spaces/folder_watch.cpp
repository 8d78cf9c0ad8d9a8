#include "engine/checkouts/spaces/folder_watch.h"

namespace rovedizi::spaces {

bool folder_watch_wants_signal(const fs_events::Event& event) {
  if (event.rescan) return true;
  for (const auto& path : event.paths)
    if (path.filename() == ".git") return true;
  return false;
}

void register_folder_watch(std::weak_ptr<SpaceFolderWatch> handle,
                           std::shared_ptr<fs_watch::WatchBridge> bridge) {
  auto watch = handle.lock();
  if (!watch) return;
  if (!bridge) bridge = fs_watch::WatchBridge::process();
  // The callback holds the handle weakly: the registration lives inside the handle.
  auto registration = bridge->watch(watch->path, false, [handle](const fs_events::Event& event) {
    if (!folder_watch_wants_signal(event)) return;
    if (auto live = handle.lock()) live->signal();
  });
  fs_watch::WatchHandle older;
  {
    std::lock_guard lock(watch->mutex);
    older = std::exchange(watch->registration, std::move(registration));
  }
  // `older` is dropped here, outside the handle's mutex.
}

}  // namespace rovedizi::spaces

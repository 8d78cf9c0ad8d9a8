/*
 * Reduces what is known of one chat to a SyncWord through two chains of early returns, where the
 * first matching test decides. Both are pure functions; the only state lives in GraceTracker,
 * which stores when a condition was first seen and reads and changes it under its mutex.
 */
#include "engine/chats/dochost/chat_sync_view.h"

namespace rovedizi::dochost {

std::string_view sync_word_text(SyncWord word) {
  switch (word) {
    case SyncWord::local:
      return "local";
    case SyncWord::waiting:
      return "waiting";
    case SyncWord::connecting:
      return "connecting";
    case SyncWord::synced:
      return "synced";
    case SyncWord::offline:
      return "offline";
    case SyncWord::storage_error:
      return "storageError";
  }
  // Reached by a value that names no enumerator, such as one cast from an int.
  return "unknown";
}

SyncWord status_state(bool open, bool storage_failed, bool sync_enabled, const ChatSyncView* view,
                      bool network_down) {
  if (!open) return SyncWord::local;
  // Comes before the sync test, so a failed store shows even when the view is null.
  if (storage_failed || (view && view->storage_failed)) return SyncWord::storage_error;
  if (!sync_enabled || !view) return SyncWord::local;
  if (view->room_active) {
    if (!view->room) return SyncWord::connecting;
    if (view->room_up) {
      return view->room->pending_pushes == 0 ? SyncWord::synced : SyncWord::connecting;
    }
    return network_down ? SyncWord::offline : SyncWord::connecting;
  }
  return view->waiting ? SyncWord::waiting : SyncWord::local;
}

SyncWord connectivity_state(bool storage_failed, bool edge_configured, const ChatSyncView* view,
                            bool offline) {
  if (storage_failed || (view && view->storage_failed)) return SyncWord::storage_error;
  if (!edge_configured || !view) return SyncWord::local;
  if (view->room_active) {
    if (!view->room) return SyncWord::connecting;
    if (view->delivery_live) {
      return view->room->pending_pushes == 0 ? SyncWord::synced : SyncWord::connecting;
    }
    return offline ? SyncWord::offline : SyncWord::connecting;
  }
  return view->waiting ? SyncWord::waiting : SyncWord::local;
}

bool GraceTracker::stale(const std::string& key, bool condition, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!condition) {
    since_.erase(key);
    return false;
  }
  // An existing start time is left alone, so repeated calls measure from the first one.
  auto [it, inserted] = since_.try_emplace(key, now);
  // The cast truncates: 3999 ms gives 3, not yet stale, and 4000 ms gives 4.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(now - it->second);
  return whole.count() > 3;
}

std::size_t GraceTracker::size() const {
  std::lock_guard lock(mutex_);
  return since_.size();
}

}  // namespace rovedizi::dochost

#pragma once

// What the sync reports read of one open chat (SyncStatus and the connectivity
// snapshot), and the two state tables that turn it into the chat's sync state
// word, with the 4-second grace that hides short outages. Plain records and pure functions:
// the chat sync rooms fill the view, the reports read it.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sync/chat_room/room_status.h"

namespace rovedizi::dochost {

// The numbers of a room's status ("room" in SyncStatus).
using ChatRoomNumbers = sync::chat_room::RoomStatus;

struct ChatSyncView {
  bool room_active = false;  // admitted to a room slot (the connection flag)
  bool waiting = false;      // waits for a room
  bool storage_failed = false;
  std::optional<ChatRoomNumbers> room{};  // while a room client exists
  bool room_up = false;                   // its socket is connected
  bool delivery_live = false;             // applying the room's rows as they come
  bool settled = false;  // connected, caught up, nothing awaiting an acknowledgement
};

// The sync state words, by code: 0 "local" ... 5 "storageError".
enum class SyncWord : int { local = 0, waiting, connecting, synced, offline, storage_error };
std::string_view sync_word_text(SyncWord word);

// SyncStatus's state of one listed chat. `open`: still in the open table; `sync_enabled`: the
// doc host syncs this chat (an edge and a room lineage); `view` may be empty without sync.
SyncWord status_state(bool open, bool storage_failed, bool sync_enabled, const ChatSyncView* view,
                      bool network_down);

// The state of one chat in the connectivity snapshot.
SyncWord connectivity_state(bool storage_failed, bool edge_configured, const ChatSyncView* view,
                            bool offline);

// The connectivity snapshot's grace tracker: a condition counts once it has held for 4 whole
// seconds. One per doc host, shared by every snapshot; thread-safe.
class GraceTracker {
 public:
  using Clock = std::chrono::steady_clock;
  // False when `condition` is false (the key is forgotten); else whether it has held since a
  // time whose elapsed whole seconds exceed 3.
  bool stale(const std::string& key, bool condition, Clock::time_point now);
  // Forgets every chat key not kept by `keep` (the network and registry slots stay).
  template <class Keep>
  void retain(Keep keep) {
    std::lock_guard lock(mutex_);
    std::erase_if(since_, [&](const auto& kv) { return kv.first[0] == 'c' && !keep(kv.first); });
  }
  std::size_t size() const;

  static std::string chat_key(std::string_view chat_id) { return "c" + std::string(chat_id); }
  static constexpr std::string_view kNetwork = "n";
  static constexpr std::string_view kRegistry = "r";

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Clock::time_point, std::less<>> since_;
};

}  // namespace rovedizi::dochost

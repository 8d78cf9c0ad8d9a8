// The record each open synced chat has inside ChatSyncRooms, shared by the rooms' sources.
#pragma once

#include <deque>
#include <optional>
#include <string>

#include "engine/chats/chat_sync/rooms.h"
#include "engine/chats/chat_sync/sink.h"
#include "util/notifier.h"

namespace rovedizi::chat_sync {

// One open chat's pieces. The outbox (subscription and writer) lives as long as this record;
// the room only while the chat is admitted.
struct ChatSyncRooms::Chat {
  explicit Chat(boost::asio::any_io_executor ex) : handed(ex) {}
  std::string chat_id;
  std::weak_ptr<dochost::OpenChatDoc> entry;
  ChatOutbox outbox;
  std::shared_ptr<OutboxAppender> appender;
  std::shared_ptr<ChatSyncSink> sink;
  std::shared_ptr<sync::chat_room::ChatRoom> room;
  // Batches made by commits, in commit order, for the hand-over task.
  std::deque<Batch> batches;
  util::Notifier handed;
  bool ended = false;    // the record is gone
  bool closing = false;  // a teardown runs: the join gives up
  ChatAdmission adm;
  std::int64_t seen_access = 0;
  // The wake job version the admission last acted on (0: none): the wake ends once the room has
  // settled after that, its catch-up included.
  std::int64_t acted_wake = 0;
  util::TaskTracker::TaskId join_task = 0;
  util::TaskTracker::TaskId hand_over_task = 0;
  // A checkpoint attempt runs for the chat: set when it starts, cleared when it ends.
  bool checkpoint_in_flight = false;
  // A tail upload runs for the chat, and the newest summary handed over meanwhile.
  bool tail_in_flight = false;
  std::optional<std::string> tail_pending;
};

}  // namespace rovedizi::chat_sync

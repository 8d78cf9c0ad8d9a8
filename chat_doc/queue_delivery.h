#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "chat_doc/chat_doc.h"
#include "chat_doc/message_part.h"
#include "chat_doc/queue.h"
#include "crdt/doc_error.h"

// Moving a queued message into the transcript for delivery, as one commit, so that no reader
// (and no snapshot) ever sees the message in neither place or in both.
namespace rovedizi::chat_doc::schema {

// What taking a message out of the queue did.
struct QueueDelivery {
  QueuedMessage message;
  bool entry_written = false;  // false: the transcript already held an entry with its id
};

// Locked. Takes the ungated message `id` out of the queue and, unless the transcript already
// holds an entry with that id, appends `user_entry` (whose id is the message's) in the same
// commit. Nothing for a missing or gated message.
std::expected<std::optional<QueueDelivery>, crdt::DocError> take_for_delivery(
    ChatDoc& doc, std::string_view id, const SessionMessageEntry& user_entry);

// Locked. Undoes a delivery that was not handed over: the message goes back to the head of the
// queue and, when `remove_entry` is set, the transcript entry with its id is removed, in one
// commit.
std::expected<void, crdt::DocError> return_to_queue(ChatDoc& doc, const QueuedMessage& message,
                                                    bool remove_entry);

// Locked. Moves the transcript entry `id` behind the entries after it that were created before
// it (the reply of a turn that was stopped for it, which reaches the transcript only after the
// entry was written), in one commit, so that each reply stays after the message it answers.
// Whether it moved.
std::expected<bool, crdt::DocError> place_after_earlier_entries(ChatDoc& doc, std::string_view id);

// Locked. Moves the transcript entry `id` to the end of the transcript, in one commit: a message
// whose turn starts only now, after other entries were written behind it. Whether it moved.
std::expected<bool, crdt::DocError> place_last(ChatDoc& doc, std::string_view id);

// Position of the first transcript entry whose "id" equals `id`.
std::optional<std::size_t> message_index(ChatDoc& doc, std::string_view id);

// Whether the transcript holds an entry whose "id" is `id` followed, later on, by an entry of
// the user.
bool user_message_after(ChatDoc& doc, std::string_view id);

}  // namespace rovedizi::chat_doc::schema

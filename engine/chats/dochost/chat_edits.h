#pragma once

// The edits the RPC handlers make to an open chat's document: queueing a message and issuing
// a command up to their acknowledgement, the queued-message actions (a new text, a move, the
// edit lease's gate, a finished edit, a removal, a promotion, the take for a hand-off and its
// return) and the history a side chat is forked with. Each is the document's write as the
// handler made it, with the entry's queue bookkeeping beside it; the handler reads its params,
// checks them, calls one of these and answers. The queue actions' callers hold the chat's queue
// lock.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chat_doc/message_part.h"
#include "chat_doc/queue.h"
#include "chat_doc/session_command.h"
#include "crdt/doc_error.h"
#include "engine/chats/dochost/host_port.h"
#include "engine/chats/dochost/open_chat_doc.h"

namespace rovedizi::dochost {

class DocHost;

template <class T = void>
using EditResult = std::expected<T, crdt::DocError>;

// Queues the message (the queue's own checks: id, then text, not blank), republishes the queue
// and acknowledges it: an idle chat takes it straight into its transcript (`queue_at_once`),
// otherwise the chat's snapshot is stored. Nothing delivers the message before it is stored; a
// store that fails takes the message out again and answers the store's error. The caller
// awaits it at once.
boost::asio::awaitable<HostResult<void>> queue_acknowledged(DocHost& host, OpenChatDocPtr entry,
                                                            const chat_doc::QueuedMessage& message);

// Writes the command into the chat's command list and stores the chat's snapshot before it is
// acknowledged; a store that fails takes the command back out and answers the store's error.
// The caller awaits it at once.
boost::asio::awaitable<HostResult<void>> issue_acknowledged(
    DocHost& host, OpenChatDocPtr entry, const chat_doc::SessionCommandEntry& command);

// Writes the command into the chat's command list (stored with the chat's next snapshot).
EditResult<> issue_command(OpenChatDoc& entry, const chat_doc::SessionCommandEntry& command);

// A queued message's new text: a blank one deletes the message, another replaces a different
// text and stamps "editedAt". Whether the queue changed.
EditResult<bool> update_queued_text(OpenChatDoc& entry, std::string_view id,
                                    const std::string& text);

// Moves the queued message to `to_index` (the last place when past the end). Whether it moved;
// false for a message not queued.
EditResult<bool> move_queued_message(OpenChatDoc& entry, std::string_view id, std::size_t to_index);

// Gates the queued message with the editing lease. Whether it is queued.
EditResult<bool> gate_for_edit(OpenChatDoc& entry, std::string_view id,
                               const chat_doc::QueueDeliveryGate::Editing& lease);

// A renewed lease: gates the message with it and, when it is queued, republishes the queue.
EditResult<bool> renew_edit_gate(OpenChatDoc& entry, std::string_view id,
                                 const chat_doc::QueueDeliveryGate::Editing& lease);

// A lease renewed too late goes under review from `now_ms`; the queue is republished when the
// gate was written. Whether it was.
bool gate_for_review(OpenChatDoc& entry, std::string_view id,
                     const chat_doc::QueueDeliveryGate::Editing& lease, std::int64_t now_ms);

// A finished edit: the new text (blank deletes) and attachments, "editedAt" and the gate
// lifted. Whether the message is queued.
EditResult<bool> finish_queued_edit(OpenChatDoc& entry, std::string_view id,
                                    std::optional<std::string> text,
                                    std::optional<std::vector<std::string>> attachments,
                                    std::int64_t edited_at);

// Deletes the queued message, whatever its gate. Whether it was queued.
EditResult<bool> delete_queued(OpenChatDoc& entry, std::string_view id);

// Moves the ungated message to the head of the queue, behind the earlier promotions still
// there, lifts the queue's pause and republishes it. False when it is not queued or gated.
EditResult<bool> promote_queued(OpenChatDoc& entry, const std::string& id);

// A message taken out of the queue for a hand-off.
struct TakenMessage {
  chat_doc::QueuedMessage message;
  bool entry_written = false;  // false: the transcript already held an entry with its id
  bool was_paused = false;     // the queue's pause, lifted by the take
};

// Takes the ungated message out of the queue with its user entry (its held run restored
// first), lifts the queue's pause, forgets its hold and promotion and republishes the queue.
// Nothing for a message that is missing or gated.
EditResult<std::optional<TakenMessage>> take_for_hand_off(OpenChatDoc& entry,
                                                          const chat_doc::QueuedMessage& message,
                                                          const std::string& device_id);

// A hand-off that failed: the message goes back to the head (its user entry out again when the
// take wrote it), the pause the take lifted is restored, and the queue is republished.
void return_after_hand_off(OpenChatDoc& entry, const TakenMessage& taken);

// A side chat's history: appends each copied entry the document does not hold yet, its input
// requests marked resolved, then the fork marker unless it is there.
EditResult<> append_forked_history(OpenChatDoc& entry,
                                   std::vector<chat_doc::SessionMessageEntry> history,
                                   const chat_doc::SessionMessageEntry& marker);

}  // namespace rovedizi::dochost

#pragma once

// Sending the head of a chat's queue as a new turn once nothing stands in the way, and keeping
// the queue channel (WatchQueue) equal to the document's queue.

#include <cstddef>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/chats/dochost/host_port.h"
#include "engine/chats/dochost/open_chat_doc.h"
#include "util/async_mutex.h"

namespace rovedizi::dochost {

class DocHost;

// Under the chat's queue_lock: while the chat is idle, not paused and not held by a usage limit,
// takes the ungated head out of the queue and writes its user entry (id = the queued id) in one
// commit, saves the document, and hands the turn over. A failed hand-off puts the message back
// at the head (and takes its entry out again) in one commit and pauses the queue.
boost::asio::awaitable<void> send_queued_row(DocHost& host, OpenChatDocPtr entry);

// A queued message taken off the queue into the transcript, its turn not yet handed over.
struct TakenHead {
  chat_doc::QueuedMessage message;
  bool entry_written = false;  // its user entry was written by the take (not there before)
};

// A message taken at once, with the queue lock held until its turn is handed over.
struct TakenAtOnce {
  util::AsyncMutex::Guard lock;
  TakenHead head;
};

// For a message just queued: when it heads the queue of an idle chat that nothing pauses or
// holds, and its attachments have landed, takes it into the transcript as send_queued_row does
// but saves nothing, so that one save stores both the message and its move (see
// store_and_hand_over). Nothing when the queue lock is busy or anything stands in the way: the
// message then waits in the queue for send_queued_row.
boost::asio::awaitable<std::optional<TakenAtOnce>> take_queued_at_once(DocHost& host,
                                                                       const OpenChatDocPtr& entry,
                                                                       std::string_view id);

// Puts a message taken at once back into the queue and its user entry out of the transcript.
void untake_queued(OpenChatDoc& entry, const TakenAtOnce& taken);

// Stores the document for a message taken at once and hands its turn over, in a task of the
// host that finishes whatever becomes of the caller; answers the store's result. A failed store
// takes the message out of the transcript and the queue (it never runs); a failed hand-off puts
// it back at the head and pauses the queue, as send_queued_row does. Nothing when the host
// starts no more tasks: the message is then back in the queue, not yet stored.
boost::asio::awaitable<std::optional<HostResult<void>>> store_and_hand_over(DocHost& host,
                                                                            OpenChatDocPtr entry,
                                                                            TakenAtOnce taken);

// Republishes the document's queue when it differs from the channel's value.
void publish_queue(OpenChatDoc& entry);

// One queued message as it stood before a queue write, taken under the queue lock so that a
// write whose store fails can be taken back: a refused call changes nothing, live or after a
// restart.
struct QueuedBefore {
  std::optional<chat_doc::QueuedMessage> message;  // nothing when it was not queued
  std::size_t index = 0;
};
QueuedBefore queued_before(OpenChatDoc& entry, std::string_view id);

// Puts the message back as it stood (text, attachments, gate and place) and its edit lease's
// expiry with it, then republishes the queue. The caller still holds the queue lock.
void take_back_queue_write(DocHost& host, const OpenChatDocPtr& entry, const QueuedBefore& before,
                           std::string_view id);

}  // namespace rovedizi::dochost

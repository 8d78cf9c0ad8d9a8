#pragma once

// Sending the head of a chat's queue as a new turn once nothing stands in the way, and keeping
// the queue channel (WatchQueue) equal to the document's queue.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/chats/dochost/host_port.h"
#include "engine/chats/dochost/open_chat_doc.h"

namespace rovedizi::dochost {

class DocHost;

// Under the chat's queue_lock: while the chat is idle, not paused, not held by a usage limit and
// has no Stop waiting to be carried out, takes the ungated head out of the queue and writes its
// user entry (id = the queued id) in one commit, saves the document, and hands the turn over. A
// failed hand-off (one that throws too) puts the message back at the head (and takes its entry
// out again) in one commit and pauses the queue.
boost::asio::awaitable<void> send_queued_row(DocHost& host, OpenChatDocPtr entry);

// What became of a message just queued and offered to be taken at once.
struct AtOnce {
  bool taken = false;       // false: it waits in the queue, not yet stored
  HostResult<void> stored;  // when taken: the store that acknowledges it (failed: never run)
};

// For a message just queued: when it heads the queue of an idle chat that nothing pauses, holds
// or has a command waiting for, and its attachments have landed, takes it into the transcript
// as send_queued_row does, so that one save stores both the message and its move, then hands
// its turn over. All of that runs in a task of the host, which finishes whatever becomes of the
// caller; the answer comes once the store is known. A store that fails takes the message out of
// the transcript and the queue again; a hand-off that fails puts it back at the head and pauses
// the queue, as send_queued_row does. Not taken, the message waits in the queue unstored.
boost::asio::awaitable<AtOnce> queue_at_once(DocHost& host, OpenChatDocPtr entry, std::string id);

// Republishes the document's queue when it differs from the channel's value.
void publish_queue(OpenChatDoc& entry);

// Takes queued message `id`, whose store failed, out of the queue again: it was never
// acknowledged, so it never runs.
void drop_unstored(OpenChatDoc& entry, std::string_view id);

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

// Publishes a queue write and stores the chat's snapshot; when the store fails the write is
// taken back (`take_back_queue_write`) and the store's error returned. The caller still holds
// the queue lock.
boost::asio::awaitable<HostResult<void>> store_queue_write(DocHost& host, OpenChatDocPtr entry,
                                                           QueuedBefore before, std::string id);

}  // namespace rovedizi::dochost

#pragma once

// Sending the head of a chat's queue as a new turn once nothing stands in the way, and keeping
// the queue channel (WatchQueue) equal to the document's queue.

#include <cstddef>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/chats/dochost/open_chat_doc.h"

namespace rovedizi::dochost {

class DocHost;

// Under the chat's queue_lock: while the chat is idle, not paused and not held by a usage limit,
// takes the ungated head out of the queue and writes its user entry (id = the queued id) in one
// commit, saves the document, and hands the turn over. A failed hand-off puts the message back
// at the head (and takes its entry out again) in one commit and pauses the queue.
boost::asio::awaitable<void> send_queued_row(DocHost& host, OpenChatDocPtr entry);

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

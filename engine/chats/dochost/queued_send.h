#pragma once

// Sending the head of a chat's queue as a new turn once nothing stands in the way, and keeping
// the queue channel (WatchQueue) equal to the document's queue.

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

}  // namespace rovedizi::dochost

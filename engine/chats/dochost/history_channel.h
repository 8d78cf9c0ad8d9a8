#pragma once

// The transcript history channel of an open chat: subscribing viewers, refreshing the published
// history after document changes, and the change fan-out the drain runs on every change.
//
// Engine-thread coroutines; the document reads of a refresh run on the blocking pool. The
// history lock serialises subscribing and refreshing of one chat.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "engine/chats/dochost/open_chat_doc.h"
#include "util/watch.h"

namespace rovedizi::dochost {

// A viewer of a chat's transcript: the receiver and the guard that counts it as watching.
struct HistoryViewer {
  util::WatchReceiver<TranscriptHistory> receiver;
  ViewerGuard guard;
};

// Registers a viewer; when the published history is stale it is refreshed first, so the first
// value the viewer reads is current.
boost::asio::awaitable<HistoryViewer> watch_transcript_history(OpenChatDocPtr entry);
// The transcript as the tracker holds it, brought up to date first (and published to the
// viewers, if any); nothing when the transcript cannot be read. The first call while nobody
// watches reads the whole list, and makes the tracker follow every change from then on, so
// later calls read only what changed.
boost::asio::awaitable<std::optional<TrackedTranscript>> tracked_transcript(OpenChatDocPtr entry);
// After a document change: refreshes the history while someone watches (otherwise publishes an
// empty one and marks it stale), then republishes the queue.
boost::asio::awaitable<void> publish_doc_change(OpenChatDocPtr entry);

}  // namespace rovedizi::dochost

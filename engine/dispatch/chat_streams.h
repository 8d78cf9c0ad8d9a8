#pragma once

// The streams of WatchQueue and WatchDocMessages (plain and tail-first): each opens over the
// DocHost and yields JSON items until the chat's channel closes (nothing) or the caller drops the
// stream. A stream counts as a viewer of the chat while it lives, so the chat stays open for it.
// Engine thread.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "chat_doc/chat_doc.h"
#include "chat_doc/transcript_delta.h"
#include "engine/chats/dochost/doc_host.h"
#include "engine/chats/dochost/history_channel.h"
#include "engine/wire/rpc_types/chat_params.h"
#include "util/watch.h"

namespace rovedizi::dispatch {

// WatchQueue: every item is {"items": [queued message, ...]}, the whole queue; the first at once.
class QueueStream {
 public:
  static boost::asio::awaitable<dochost::HostResult<QueueStream>> open(
      dochost::DocHost& host, rpc_types::ChatParams params);
  // The next item, or nothing once the channel is closed.
  boost::asio::awaitable<std::optional<boost::json::value>> next();

 private:
  QueueStream(util::WatchReceiver<dochost::QueueList> receiver, dochost::ViewerGuard guard)
      : receiver_(std::move(receiver)), guard_(std::move(guard)) {}
  util::WatchReceiver<dochost::QueueList> receiver_;
  dochost::ViewerGuard guard_;
  bool first_ = true;
};

// WatchDocMessages: a reset frame with the whole transcript first, then delta frames.
class TranscriptStream {
 public:
  static boost::asio::awaitable<dochost::HostResult<TranscriptStream>> open(
      dochost::DocHost& host, rpc_types::ChatParams params);
  boost::asio::awaitable<std::optional<boost::json::value>> next();

 private:
  TranscriptStream(dochost::HistoryViewer viewer, std::weak_ptr<chat_doc::ChatDoc> doc)
      : viewer_(std::move(viewer)), doc_(std::move(doc)) {}
  dochost::HistoryViewer viewer_;
  std::weak_ptr<chat_doc::ChatDoc> doc_;  // for the context usage; never keeps the chat open
  chat_doc::transcript_delta::FrameProducer producer_;
  bool first_ = true;
};

// WatchDocMessages with "openingTail": first the tail frame of transcript_tail.h (the newest
// 128 parts, "historyPending": true), then, opened at the next read, the stream above, whose
// first frame is the reset with the whole transcript. When that opening fails the stream ends
// after the tail frame (logged).
class OpeningTailStream {
 public:
  // Fails when the chat cannot be opened for its tail.
  static boost::asio::awaitable<dochost::HostResult<OpeningTailStream>> open(
      dochost::DocHost& host, rpc_types::ChatParams params);
  boost::asio::awaitable<std::optional<boost::json::value>> next();

 private:
  OpeningTailStream(dochost::DocHost& host, std::string chat_id, boost::json::value tail)
      : host_(&host), chat_id_(std::move(chat_id)), tail_(std::move(tail)) {}
  dochost::DocHost* host_;  // outlives the stream: its owner holds the engine
  std::string chat_id_;
  std::optional<boost::json::value> tail_;  // until sent
  std::optional<TranscriptStream> whole_;   // once opened
  bool ended_ = false;
};

// {"items": [...]} for a queue.
boost::json::value queue_item(const dochost::QueueList& queue);

}  // namespace rovedizi::dispatch

/*
 * Turns the watch channels of an open chat into pull streams: open() subscribes and next() hands
 * out one JSON item per call, the first without waiting and later ones when the channel changes. A
 * reader that falls behind gets the latest state, not every step between. The tail-first stream
 * sends its prepared frame, then opens a transcript stream and passes on its items.
 */
#include "engine/dispatch/chat_streams.h"

#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <spdlog/spdlog.h>

#include "chat_doc/meta.h"
#include "engine/chats/dochost/queued_send.h"
#include "engine/chats/dochost/transcript_tail.h"
#include "util/time.h"

namespace rovedizi::dispatch {

namespace asio = boost::asio;
namespace json = boost::json;

json::value queue_item(const dochost::QueueList& queue) {
  json::array items;
  items.reserve(queue.size());
  for (const auto& m : queue) items.push_back(chat_doc::QueuedMessage::serialize(m));
  return json::object{{"items", std::move(items)}};
}

asio::awaitable<dochost::HostResult<QueueStream>> QueueStream::open(dochost::DocHost& host,
                                                                    rpc_types::ChatParams params) {
  auto entry = co_await host.get_chat_doc(params.chatId);
  if (!entry) co_return std::unexpected(entry.error());
  (*entry)->last_access_ms = util::now_unix_ms();
  auto receiver = (*entry)->queue.subscribe();
  dochost::ViewerGuard guard(**entry);
  // Has to come before the stream is returned: the first next() borrows from the channel without
  // waiting, so the current queue must already be there.
  dochost::publish_queue(**entry);
  co_return QueueStream(std::move(receiver), std::move(guard));
}

asio::awaitable<std::optional<json::value>> QueueStream::next() {
  // One co_await per statement: g++ 12 miscompiles one inside a short-circuit condition.
  if (!first_) {
    const bool changed = co_await receiver_.changed();
    if (!changed) co_return std::nullopt;
  }
  first_ = false;
  // On the first pass changed() was not awaited; without this mark the next call could return at
  // once with the queue already sent.
  receiver_.mark_seen();
  co_return queue_item(receiver_.borrow());
}

asio::awaitable<dochost::HostResult<TranscriptStream>> TranscriptStream::open(
    dochost::DocHost& host, rpc_types::ChatParams params) {
  auto entry = co_await host.get_chat_doc(params.chatId);
  if (!entry) co_return std::unexpected(entry.error());
  dochost::HistoryViewer viewer = co_await dochost::watch_transcript_history(*entry);
  co_return TranscriptStream(std::move(viewer), (*entry)->doc);
}

asio::awaitable<std::optional<json::value>> TranscriptStream::next() {
  for (;;) {
    if (!first_) {
      const bool changed = co_await viewer_.receiver.changed();
      if (!changed) co_return std::nullopt;
    }
    first_ = false;
    viewer_.receiver.mark_seen();
    const dochost::TranscriptHistory history = viewer_.receiver.borrow();
    std::optional<chat_doc::ContextUsage> usage;
    // The document is held weakly; once it is gone the producer is given no usage.
    if (auto doc = doc_.lock()) usage = chat_doc::schema::read_context_usage(*doc);
    auto frame = producer_.next(*history.entries, history.baseline, usage);
    // No frame means there is nothing to send for this change, so the loop waits again; returning
    // nothing here would tell the caller that the stream has ended.
    if (frame) co_return std::move(*frame);
  }
}

asio::awaitable<dochost::HostResult<OpeningTailStream>> OpeningTailStream::open(
    dochost::DocHost& host, rpc_types::ChatParams params) {
  auto reading = dochost::open_transcript_tail(host, params.chatId);
  auto tail = co_await std::move(reading);
  if (!tail) co_return std::unexpected(tail.error());
  co_return OpeningTailStream(host, std::move(params.chatId), std::move(*tail));
}

asio::awaitable<std::optional<json::value>> OpeningTailStream::next() {
  if (tail_) {
    json::value frame = std::move(*tail_);
    // Emptied before returning, so the tail goes out once and the next call moves on to the whole
    // transcript.
    tail_.reset();
    co_return frame;
  }
  if (!whole_) {
    if (ended_) co_return std::nullopt;
    rpc_types::ChatParams params;
    params.chatId = chat_id_;
    auto opening = TranscriptStream::open(*host_, std::move(params));
    auto opened = co_await std::move(opening);
    if (!opened) {
      spdlog::warn("transcript opening failed chat={} error={}", chat_id_,
                   engine::to_string(opened.error()));
      // Remembered so that later calls end at once instead of trying the opening again.
      ended_ = true;
      co_return std::nullopt;
    }
    whole_.emplace(std::move(*opened));
  }
  auto reading = whole_->next();
  co_return co_await std::move(reading);
}

}  // namespace rovedizi::dispatch

#include "engine/chats/dochost/history_channel.h"

#include <optional>
#include <utility>

#include "engine/chats/dochost/queued_send.h"
#include "util/blocking.h"
#include "util/time.h"

namespace rovedizi::dochost {

namespace {

// The refresh itself; the caller holds the history lock.
boost::asio::awaitable<void> refresh_locked(OpenChatDocPtr entry) {
  entry->stale.store(false, std::memory_order_release);
  auto tracker = entry->tracker;
  auto doc = entry->doc;
  std::string chat_id = entry->chat_id;
  auto job = [tracker, doc, chat_id] { return tracker->refresh(*doc, chat_id); };
  std::optional<TranscriptHistory> history = co_await util::run_blocking(job);
  if (history) entry->history.send(std::move(*history));
}

}  // namespace

boost::asio::awaitable<HistoryViewer> watch_transcript_history(OpenChatDocPtr entry) {
  entry->last_watched_ms = util::now_unix_ms();
  // A viewer arriving is a reason for the chat's room to catch up now.
  if (entry->nudge_room) entry->nudge_room();
  util::AsyncMutex::Guard lock = co_await entry->history_lock.lock();
  if (entry->viewers->load(std::memory_order_acquire) == 0) entry->tracker->reset();
  HistoryViewer viewer{entry->history.subscribe(), ViewerGuard(*entry)};
  if (entry->stale.load(std::memory_order_acquire)) co_await refresh_locked(entry);
  co_return viewer;
}

boost::asio::awaitable<void> publish_doc_change(OpenChatDocPtr entry) {
  {
    util::AsyncMutex::Guard lock = co_await entry->history_lock.lock();
    if (entry->viewers->load(std::memory_order_acquire) > 0) {
      co_await refresh_locked(entry);
    } else {
      const bool was_stale = entry->stale.exchange(true, std::memory_order_acq_rel);
      if (!was_stale) entry->history.send(TranscriptHistory::empty());
      entry->tracker->reset();
    }
  }
  publish_queue(*entry);
}

}  // namespace rovedizi::dochost

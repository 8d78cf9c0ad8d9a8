#include "engine/chats/dochost/history_channel.h"

#include <optional>
#include <string>
#include <utility>

#include "engine/chats/dochost/queued_send.h"
#include "util/blocking.h"
#include "util/time.h"

namespace rovedizi::dochost {

namespace {

// Who a refresh is for: the viewers only, or a session's start too (which takes the transcript
// it read when the tracker is current).
enum class RefreshFor { viewers, start };

// The refresh itself; the caller holds the history lock.
boost::asio::awaitable<std::optional<TrackedTranscript>> refresh_locked(OpenChatDocPtr entry,
                                                                        RefreshFor reader) {
  // A start's refresh while nobody watches publishes nothing: the history stays stale, and the
  // first viewer reads it afresh (its replay baseline counts only what it watched).
  const bool publish =
      reader == RefreshFor::viewers || entry->history_viewers->load(std::memory_order_acquire) > 0;
  if (publish) entry->stale.store(false, std::memory_order_release);
  auto tracker = entry->tracker;
  auto doc = entry->doc;
  std::string chat_id = entry->chat_id;
  auto job = [tracker, doc, chat_id, reader] {
    std::pair<std::optional<TranscriptHistory>, std::optional<TrackedTranscript>> out;
    out.first =
        tracker->refresh(*doc, chat_id, reader == RefreshFor::start ? &out.second : nullptr);
    return out;
  };
  auto read = co_await util::run_blocking(job);
  if (read.first && publish) entry->history.send(std::move(*read.first));
  co_return std::move(read.second);
}

}  // namespace

boost::asio::awaitable<HistoryViewer> watch_transcript_history(OpenChatDocPtr entry) {
  entry->last_watched_ms = util::now_unix_ms();
  // A viewer arriving is a reason for the chat's room to catch up now.
  if (entry->nudge_room) entry->nudge_room();
  util::AsyncMutex::Guard lock = co_await entry->history_lock.lock();
  if (entry->history_viewers->load(std::memory_order_acquire) == 0) entry->tracker->reset();
  HistoryViewer viewer{entry->history.subscribe(),
                       ViewerGuard(*entry, ViewerGuard::Watches::history)};
  if (entry->stale.load(std::memory_order_acquire)) {
    auto refreshing = refresh_locked(entry, RefreshFor::viewers);
    co_await std::move(refreshing);
  }
  co_return viewer;
}

boost::asio::awaitable<std::optional<TrackedTranscript>> tracked_transcript(OpenChatDocPtr entry) {
  util::AsyncMutex::Guard lock = co_await entry->history_lock.lock();
  // Unwatched: the tracker follows the changes from now on (it was reset at every change until
  // now, so this refresh reads the whole list once).
  entry->tracked_for_starts->store(true, std::memory_order_release);
  auto refreshing = refresh_locked(entry, RefreshFor::start);
  std::optional<TrackedTranscript> tracked = co_await std::move(refreshing);
  if (tracked && !entry->tracker->still_current(*entry->doc, *tracked)) tracked.reset();
  co_return tracked;
}

boost::asio::awaitable<void> publish_doc_change(OpenChatDocPtr entry) {
  {
    util::AsyncMutex::Guard lock = co_await entry->history_lock.lock();
    if (entry->history_viewers->load(std::memory_order_acquire) > 0) {
      auto refreshing = refresh_locked(entry, RefreshFor::viewers);
      co_await std::move(refreshing);
    } else {
      const bool was_stale = entry->stale.exchange(true, std::memory_order_acq_rel);
      if (!was_stale) entry->history.send(TranscriptHistory::empty());
      if (!entry->tracked_for_starts->load(std::memory_order_acquire)) entry->tracker->reset();
    }
  }
  publish_queue(*entry);
}

}  // namespace rovedizi::dochost

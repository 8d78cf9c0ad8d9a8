#pragma once

// OpenChatDoc: one open chat document with its channels, locks and delivery state. Created by
// the DocHost when it opens a chat; shared by the host's map and by whoever uses the chat.
//
// Engine-thread state unless a member says otherwise: the channels, the async locks, the plain
// words. Members a pool job or a document subscriber touches are atomic or say their mutex.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "chat_doc/chat_doc.h"
#include "chat_doc/queue.h"
#include "crdt/document.h"
#include "engine/chats/dochost/chat_sync_state.h"
#include "engine/chats/dochost/chat_sync_view.h"
#include "engine/chats/dochost/sessions_port.h"
#include "engine/chats/dochost/transcript_history.h"
#include "util/async_mutex.h"
#include "util/watch.h"

namespace rovedizi::dochost {

using QueueList = std::vector<chat_doc::QueuedMessage>;

struct OpenChatDoc {
  OpenChatDoc(boost::asio::any_io_executor executor, std::string id, chat_doc::ChatDocPtr document,
              QueueList queue)
      : chat_id(std::move(id)),
        doc(std::move(document)),
        change(util::make_watch<std::uint64_t>(executor, 0).sender),
        history(util::make_watch(executor, TranscriptHistory::empty()).sender),
        queue(util::make_watch(executor, std::move(queue)).sender),
        history_lock(executor),
        command_lock(executor),
        queue_lock(executor),
        save_lock(executor) {}
  // The drain and the control-command runner hold the entry weakly and wait on `change`, which
  // closes only through close(): closed as the entry goes, however it leaves the host and
  // whoever let go of it last, they end with it instead of waiting for the life of the engine.
  // Entries are let go of on the engine thread, as the channel needs.
  ~OpenChatDoc() { change.close(); }
  OpenChatDoc(const OpenChatDoc&) = delete;
  OpenChatDoc& operator=(const OpenChatDoc&) = delete;

  // Constant after open.
  const std::string chat_id;
  const chat_doc::ChatDocPtr doc;
  std::uint32_t room_gen = 2;
  std::shared_ptr<ChatSyncState> sync_state;  // chat sync lineage only
  // The chat's sync view, set by the chat sync rooms when they take the chat (none without an
  // edge server). Engine thread.
  std::function<std::optional<ChatSyncView>()> sync_view;
  // Asks the chat sync rooms for a checkpoint of the chat's room when its rows have grown past
  // their threshold (the drain calls it once it has gone quiet); set with `sync_view`. Engine
  // thread.
  std::function<void()> checkpoint_if_due;
  // Hands the chat's transcript summary to the chat sync rooms for its tail upload; set with
  // `sync_view`. Engine thread.
  std::function<void(std::string summary)> upload_tail;
  // Wakes the chat's room client so what waits to be pushed goes now (nothing without a room);
  // set with `sync_view`. Engine thread.
  std::function<void()> nudge_room;
  // Told when the first unstored mark is set and when the last one goes (see `unstored_ids`):
  // the chat sync outbox holds the chat's batches while a queued message or command is not
  // stored yet. Engine thread.
  std::function<void()> unstored_marked;
  std::function<void()> unstored_cleared;

  // Channels. `change` counts document changes (the drain waits on it); `history` is the
  // viewers' transcript; `queue` the queue as last read (WatchQueue).
  util::WatchSender<std::uint64_t> change;
  util::WatchSender<TranscriptHistory> history;
  util::WatchSender<QueueList> queue;
  // The change count as the drain's latest pass began. A count ahead of it is a wake the drain
  // has not taken yet (a turn ended, a message came in): the entry stays open until it has, or
  // the work the wake was for would wait until someone opened the chat again. Engine thread.
  std::uint64_t drained_changes = 0;
  // Whether the chat's drain task runs (from its start to its end). Engine thread.
  bool drain_running = false;
  // Whether the ledger rows of the commands settled in the document were checked since the
  // document was opened (recorded_settled_outcomes). Engine thread.
  bool ledger_checked = false;
  // Streams watching the history or the queue (they hold a ViewerGuard, not the entry); a
  // watched chat is never evicted, so its viewers never wait on channels nobody feeds.
  const std::shared_ptr<std::atomic<int>> viewers = std::make_shared<std::atomic<int>>(0);
  // Of those, the streams watching the transcript history: only they make the history work (a
  // queue watcher alone leaves the history empty and its tracker reset).
  const std::shared_ptr<std::atomic<int>> history_viewers = std::make_shared<std::atomic<int>>(0);

  // Transcript history (its mutex inside); the lock serialises subscribing and refreshing.
  const std::shared_ptr<TranscriptChangeTracker> tracker =
      std::make_shared<TranscriptChangeTracker>();
  // Set by the first session start that asks for the transcript: from then on the tracker
  // follows every change even while nobody watches, so that each later start re-reads only what
  // changed instead of parsing the whole transcript. Kept while the chat stays open.
  const std::shared_ptr<std::atomic<bool>> tracked_for_starts =
      std::make_shared<std::atomic<bool>>(false);
  util::AsyncMutex history_lock;
  std::atomic<bool> stale{true};
  std::int64_t last_watched_ms = 0;

  // Delivery: command_lock before queue_lock when both are held.
  util::AsyncMutex command_lock;
  util::AsyncMutex queue_lock;
  // Held through one snapshot save of a document outside the chat sync lineage, from its export
  // to its write (the lineage's saves are ordered by their ChatSyncState): saves of one document
  // land in the order of their exports.
  util::AsyncMutex save_lock;
  std::atomic<bool> queued_send_pending{false};
  std::atomic<bool> retired{false};
  // The chat moved onto chat sync while this s2 entry was open (a seed or a cutover replaced
  // it): the next open replaces it, and its seed watcher ends.
  std::atomic<bool> flipped{false};
  // A command pass halted on a ledger write failure and a timer will run the pass again.
  std::atomic<bool> halt_restart_armed{false};

  std::mutex send_mutex;  // guards the four members below
  std::vector<std::string> held_send_ids;
  // Messages moved to the head by a steer-now the running turn could not take, oldest first.
  std::vector<std::string> promoted_ids;
  std::map<std::string, RunConfig> held_run_configs;
  std::optional<std::string> last_stop_id;
  // Queued messages and commands written but not yet stored: nothing delivers or executes them
  // until the call that wrote them has stored them (and acknowledged them) or taken them back.
  std::set<std::string, std::less<>> unstored_ids;

  std::int64_t last_access_ms = 0;
  std::uint64_t focus_stamp = 0;  // newer stamps rank first for sync admission
  std::atomic<std::uint64_t> stored_snapshot_size{0};

  crdt::Subscription event_subscription;
};

using OpenChatDocPtr = std::shared_ptr<OpenChatDoc>;

// Counts one stream as a viewer of a chat while it lives.
class ViewerGuard {
 public:
  ViewerGuard() = default;
  // What a stream watches: the queue only, or the transcript history.
  enum class Watches { queue, history };
  explicit ViewerGuard(const OpenChatDoc& entry, Watches watches = Watches::queue)
      : count_(entry.viewers),
        history_(watches == Watches::history ? entry.history_viewers : nullptr) {
    count_->fetch_add(1, std::memory_order_acq_rel);
    if (history_) history_->fetch_add(1, std::memory_order_acq_rel);
  }
  ViewerGuard(ViewerGuard&& other) noexcept = default;
  ViewerGuard& operator=(ViewerGuard&& other) noexcept {
    release();
    count_ = std::move(other.count_);
    history_ = std::move(other.history_);
    return *this;
  }
  ViewerGuard(const ViewerGuard&) = delete;
  ViewerGuard& operator=(const ViewerGuard&) = delete;
  ~ViewerGuard() { release(); }

 private:
  void release() {
    if (history_) history_->fetch_sub(1, std::memory_order_acq_rel);
    history_.reset();
    if (count_) count_->fetch_sub(1, std::memory_order_acq_rel);
    count_.reset();
  }
  std::shared_ptr<std::atomic<int>> count_;
  std::shared_ptr<std::atomic<int>> history_;
};

}  // namespace rovedizi::dochost

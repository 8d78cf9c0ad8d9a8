#pragma once

// The chat sync outbox writer: every local commit of a synced chat document becomes batches
// stored durably in the chat's outbox before the room sees them.
//
// The commit callback runs on the committing thread (mostly the engine thread, where SQLite may
// not run), so it only takes each batch's id and queues the bytes on the chat's
// `OutboxAppender`, whose one ordered writer appends them on the blocking pool in commit order.
// The room's own insert before a send goes through the same writer and therefore waits for the
// row.
//
// The document calls its subscribers after its lock is released (and a holder of the chat's
// write lock delays them further), so a snapshot export can hold a commit whose callback has not
// run yet. A snapshot save therefore asks the writer, after its export, to cover what the
// document holds now (`OutboxWriter::cover_document`, which makes the missing range's batch
// itself), then writes the appender's batches and the snapshot in one transaction: no stored
// snapshot holds a change its outbox lacks.
//
// While a call has written a queued message or command and not stored it yet, the batches made
// meanwhile are held: only the snapshot save that stores the call's change writes them. A call
// whose save failed takes its change back, and the held batches then become one batch, written
// and sent as one: neither the outbox nor the room ever has the refused change alone.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "chat_doc/chat_doc.h"
#include "crdt/error.h"
#include "crdt/types.h"
#include "engine/chats/dochost/chat_sync_state.h"
#include "engine/chats/dochost/host_error.h"
#include "store/docs_store.h"

namespace rovedizi::chat_sync {

// A batch the writer made: its id and update bytes.
struct Batch {
  std::string batch_id;
  std::string bytes;
};

// One chat's ordered durable appends. Thread-safe; `flush` and `append_now` block (pool only).
class OutboxAppender {
 public:
  OutboxAppender(std::shared_ptr<store::DocsStore> store, std::string chat_id);

  // The document's whole history as it was when the writer was installed, one update per peer:
  // written before any batch (once per outbox marker), so the room holds every change the
  // later batches depend on.
  void set_seed(std::vector<std::string> updates);

  // Queues one batch without touching SQLite (held while a hold is on).
  void enqueue(std::string batch_id, std::string bytes);
  // Writes every queued batch up to the first held one, in queue order (earlier failures
  // first), in one transaction: all of them are stored or none. A failure is answered; the
  // batches stay queued for the next flush, in order.
  std::expected<void, dochost::HostError> flush();
  // Writes every queued batch, held ones too, through `write` (the snapshot's transaction).
  std::expected<void, engine::EngineError> store_with(
      const dochost::ChatSyncState::SnapshotWrite& write);

  // Holds the batches queued from now on (see the top of this file); `end_hold` lets them go,
  // and `merge_released` (blocking) then turns those still queued into one batch.
  void hold();
  void end_hold();
  // The batch that replaced the released ones, and their ids; none when there was nothing to
  // merge (what was held is queued as it was).
  struct Merged {
    Batch batch;
    std::vector<std::string> replaced;
  };
  std::optional<Merged> merge_released(crdt::Document& document);
  // Whether a hold has ended with batches of it still queued.
  bool has_released() const;
  // Writes every queued batch, then this one; this one's outcome (a stored id is success). When
  // an earlier batch cannot be written this one is not written either, so the outbox never
  // holds a batch ahead of one it depends on. A batch still queued behind a held one is not
  // written (BatchWaiting).
  std::expected<void, dochost::HostError> append_now(const std::string& batch_id,
                                                     const std::string& bytes);

  // True once for a batch a flush has stored (and everything queued before it): the room's
  // insert before a send then needs no trip to SQLite. At most kWrittenKept ids wait to be
  // taken (the set starts over beyond that); a forgotten one is simply written again (a stored
  // id keeps its bytes).
  bool take_written(const std::string& batch_id);
  // Forgets the stored ids not taken yet (no room will ask for them soon).
  void forget_written();

  // Batches left by a failed write (that one and those behind it), kept for a later flush;
  // while any is left the chat's storage has failed.
  bool storage_failed() const;
  std::size_t retained() const;

 private:
  std::expected<void, dochost::HostError> write(const std::string& batch_id,
                                                const std::string& bytes);
  void note_written(const std::string& batch_id);          // queue_mutex_ held
  std::expected<void, store::DocsStoreError> seed_once();  // write_mutex_ held
  std::expected<void, dochost::HostError> flush_locked();  // write_mutex_ held
  // The queued batches, all of them or up to the first held one; queue_mutex_ held.
  std::vector<std::pair<std::string, std::string>> copy_queued(bool held_too) const;
  // Drops the first `count` queued batches as written; queue_mutex_ held.
  void pop_written(std::size_t count);

  const std::shared_ptr<store::DocsStore> store_;
  const std::string chat_id_;

  std::mutex write_mutex_;                        // one writer at a time, in order
  std::optional<std::vector<std::string>> seed_;  // guarded by write_mutex_
  mutable std::mutex queue_mutex_;
  // Batches not yet written, in order; the front stays until its write succeeds. `hold` is the
  // hold a batch was queued in (0: none).
  struct Queued {
    std::string batch_id;
    std::string bytes;
    std::uint64_t hold = 0;
  };
  std::deque<Queued> queued_;  // guarded by queue_mutex_
  // The holds begun so far, whether one is on, and the last one ended; guarded by queue_mutex_.
  std::uint64_t holds_ = 0;
  bool holding_ = false;
  std::uint64_t released_ = 0;
  bool failed_ = false;  // the last write failed; guarded by queue_mutex_
  // Ids stored by flushes and not taken yet; guarded by queue_mutex_. A burst of a streamed
  // reply holds thousands.
  static constexpr std::size_t kWrittenKept = 32768;
  std::unordered_set<std::string> written_;
};

// The largest batch the room takes as a row.
inline constexpr std::size_t kMaxBatchBytes = 0xff000;

// The document's whole history as outbox batches: per peer in id order, the range from counter
// 0 to its version's end, a range whose export exceeds kMaxBatchBytes split at its middle
// counter (again and again) while it holds more than one operation; in range order. A peer
// whose export fails is left out (logged).
std::vector<std::string> initial_outbox_batches(crdt::Document& document);

// Turns the followed peer's changes into batches, each counter range once and in counter
// order. Every batch goes to `deliver` inside the writer's lock, so a batch is handed on before
// anyone can see the range it covers as made. Thread-safe; never calls the document while it
// holds its lock (a document call may run a subscriber that comes back here).
class OutboxWriter {
 public:
  using Deliver = std::function<void(std::vector<Batch>)>;

  // Follows `doc`'s own peer from the counter its version holds.
  OutboxWriter(const chat_doc::ChatDocPtr& doc, Deliver deliver);

  // One local update (the commit callback): the update itself when it continues the last
  // batch or cannot be read; a re-export of the missing range when it starts elsewhere;
  // nothing when it brings nothing new.
  void on_local_update(std::string_view update);

  // Makes sure every change of the followed peer the document holds now is in a delivered
  // batch, making the missing range's batch itself. A snapshot save calls it after its export.
  std::expected<void, crdt::CrdtError> cover_document();

  // The end of the last range made into a batch.
  crdt::Counter exported() const;

 private:
  void deliver_one(std::string bytes);  // mutex_ held

  const std::weak_ptr<chat_doc::ChatDoc> doc_;
  const Deliver deliver_;
  mutable std::mutex mutex_;
  crdt::PeerId peer_ = 0;       // guarded by mutex_
  crdt::Counter exported_ = 0;  // guarded by mutex_
};

// One chat's outbox as the rooms install it: the appender, the writer on the document's local
// updates (each batch queued on the appender, then handed to `hand_over`), the history seed, and
// the snapshot hook (cover, then flush).
struct ChatOutbox {
  std::shared_ptr<OutboxAppender> appender;
  std::shared_ptr<OutboxWriter> writer;
  crdt::Subscription local_updates;
};

ChatOutbox install_outbox(const chat_doc::ChatDocPtr& doc, dochost::ChatSyncState& sync_state,
                          std::shared_ptr<store::DocsStore> store, const std::string& chat_id,
                          std::function<void(std::vector<Batch>)> hand_over);

}  // namespace rovedizi::chat_sync

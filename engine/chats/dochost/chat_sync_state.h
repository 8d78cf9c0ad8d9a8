#pragma once

// ChatSyncState: the sync cursor of a chat document of the chat sync lineage and the saving of
// its snapshot into the documents store. Every change marks the state dirty; its snapshot
// worker coalesces changes and saves the whole document as one snapshot row about a second
// after the first change, on the blocking pool. `persist` saves at once and is what a caller
// awaits before it acknowledges a change that must survive a crash.
//
// Thread model: mark_dirty, set_cursor and raise_cursor may be called from any thread (the
// document's subscribers run on the committing thread); the save runs on the blocking pool or on
// the caller's thread (persist_now), serialised by the save lock; a worker's save also holds the
// store's write gate, so one store runs one background save at a time. The worker runs on the
// engine executor under the tracker it was spawned by and holds only a weak reference to the state:
// dropping the last strong reference closes the trigger and ends the worker.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "chat_doc/chat_doc.h"
#include "engine/error/engine_error.h"
#include "store/docs_store.h"

namespace rovedizi::util {
class TaskTracker;
}

namespace rovedizi::dochost {

// The row epoch of documents of the chat sync lineage.
inline constexpr std::uint32_t kChatSyncEpoch = 2;

class ChatSyncState {
 public:
  // `verified` is the stored row's cursor_verified flag (read_cursor_verified); the cursor
  // starts at `cursor` only when it is set, else at 0. With a tracker (called on its executor's
  // thread) the snapshot worker is spawned under it; without one every mark_dirty saves
  // synchronously.
  static std::shared_ptr<ChatSyncState> create(const chat_doc::ChatDocPtr& doc,
                                               std::shared_ptr<store::DocsStore> store,
                                               std::string chat_id, std::uint64_t cursor,
                                               bool verified, util::TaskTracker* tracker,
                                               boost::asio::any_io_executor executor);
  // Blocking: whether the stored row's cursor was verified; a missing row or an error is false.
  static bool read_cursor_verified(store::DocsStore& store, std::string_view chat_id);
  ~ChatSyncState();
  ChatSyncState(const ChatSyncState&) = delete;
  ChatSyncState& operator=(const ChatSyncState&) = delete;

  // One more change; `flush` asks the worker to save without waiting for its window.
  void mark_dirty(bool flush);
  // Replaces the cursor; a different value marks a flushed change, an equal one nothing.
  void set_cursor(std::uint64_t value);
  // Raises the cursor to at least `value` and always marks a change.
  void raise_cursor(std::uint64_t value, bool flush);

  // The snapshot's write, given the outbox batches to store in its transaction.
  using SnapshotWrite = std::function<store::StoreResult<void>(
      std::span<const std::pair<std::string, std::string>> batches)>;
  // Runs (blocking) in every save after the document's export, in place of the plain write: the
  // chat sync outbox makes the batches of every change the export may hold and writes them with
  // the snapshot, in one transaction. So no stored snapshot holds a change its outbox lacks, and
  // a failed save stores no batch either (a call refused on it takes its change back for good).
  using SaveWithOutbox =
      std::function<std::expected<void, engine::EngineError>(const SnapshotWrite& write)>;
  void set_save_with_outbox(SaveWithOutbox hook);
  // A snapshot write with no outbox batch, its failure as the engine's.
  static std::expected<void, engine::EngineError> write_alone(const SnapshotWrite& write);

  // Saves now on the calling thread (blocking). True when the document is saved up to the change
  // generation read at its start (nothing to save counts as saved).
  bool persist_now() { return save_now().has_value(); }
  // The same with the failure: the store's error, or the export's.
  std::expected<void, engine::EngineError> save_now();

  std::uint64_t cursor() const { return cursor_.load(std::memory_order_acquire); }
  std::uint64_t snapshot_size() const { return snapshot_size_.load(std::memory_order_acquire); }
  bool cursor_verified() const { return cursor_verified_; }
  bool dirty() const {
    return saved_generation_.load(std::memory_order_acquire) !=
           change_generation_.load(std::memory_order_acquire);
  }
  const std::string& chat_id() const { return chat_id_; }

 private:
  struct Trigger;
  ChatSyncState(const chat_doc::ChatDocPtr& doc, std::shared_ptr<store::DocsStore> store,
                std::string chat_id);
  friend boost::asio::awaitable<void> snapshot_worker(std::weak_ptr<ChatSyncState> weak,
                                                      std::shared_ptr<Trigger> trigger);

  // Constant after construction.
  const std::string chat_id_;
  const std::weak_ptr<chat_doc::ChatDoc> doc_;
  const std::shared_ptr<store::DocsStore> store_;
  bool cursor_verified_ = false;
  std::shared_ptr<Trigger> trigger_;  // absent when no worker was started

  std::atomic<std::uint64_t> cursor_{0};
  std::atomic<std::uint64_t> change_generation_{0};
  std::atomic<std::uint64_t> saved_generation_{0};
  std::atomic<std::uint64_t> snapshot_size_{0};
  std::atomic<bool> flush_requested_{false};
  std::mutex save_mutex_;            // held for the whole of one save
  SaveWithOutbox save_with_outbox_;  // guarded by save_mutex_
};

// Saves the state on the blocking pool and waits for it: the form for engine coroutines that
// must not acknowledge a change before it is stored.
boost::asio::awaitable<bool> persist(std::shared_ptr<ChatSyncState> state);
boost::asio::awaitable<std::expected<void, engine::EngineError>> persist_checked(
    std::shared_ptr<ChatSyncState> state);

}  // namespace rovedizi::dochost

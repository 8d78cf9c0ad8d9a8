#pragma once

// The chat sync outbox writer: every local commit of a synced chat document becomes batches
// stored durably in the chat's outbox before the room sees them.
//
// The commit callback runs on the committing thread (mostly the engine thread, where SQLite may
// not run), so it only takes each batch's id and queues the bytes on the chat's
// `OutboxAppender`, whose one ordered writer appends them on the blocking pool in commit order.
// A snapshot save flushes the appender first, so no stored snapshot holds a change its outbox
// lacks; the room's own insert before a send goes through the same writer and therefore waits
// for the row.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat_doc/chat_doc.h"
#include "crdt/types.h"
#include "store/docs_store.h"

namespace rovedizi::dochost::chat2 {

// One chat's ordered durable appends. Thread-safe; `flush` and `append_now` block (pool only).
class OutboxAppender {
 public:
  OutboxAppender(std::shared_ptr<store::DocsStore> store, std::string chat_id);

  // The document's whole history as it was when the writer was installed, one update per peer:
  // written before any batch (once per outbox marker), so the room holds every change the
  // later batches depend on.
  void set_seed(std::vector<std::string> updates);

  // Queues one batch without touching SQLite.
  void enqueue(std::string batch_id, std::string bytes);
  // Writes every queued batch, in queue order.
  void flush();
  // Writes every queued batch, then this one; this one's outcome (a stored id is success).
  std::expected<void, std::string> append_now(const std::string& batch_id,
                                              const std::string& bytes);

  // Batches whose write failed, kept for a later flush; while any is left the chat's storage
  // has failed.
  bool storage_failed() const;
  std::size_t retained() const;

 private:
  std::expected<void, std::string> write(const std::string& batch_id, const std::string& bytes);

  const std::shared_ptr<store::DocsStore> store_;
  const std::string chat_id_;
  std::expected<void, std::string> seed_once();  // write_mutex_ held

  std::mutex write_mutex_;                        // one writer at a time, in order
  std::optional<std::vector<std::string>> seed_;  // guarded by write_mutex_
  mutable std::mutex queue_mutex_;
  std::deque<std::pair<std::string, std::string>> queued_;     // guarded by queue_mutex_
  std::vector<std::pair<std::string, std::string>> retained_;  // guarded by queue_mutex_
};

// The document's history per peer, from counter 0 to its version's end.
std::vector<std::string> history_updates(crdt::Document& document);

// A batch the writer made: its id and update bytes.
struct Batch {
  std::string batch_id;
  std::string bytes;
};

// The callback's state: the peer whose counters it follows and the end of the last range it
// turned into a batch.
class OutboxWriter {
 public:
  // Follows `doc`'s own peer from the counter its version holds.
  explicit OutboxWriter(const chat_doc::ChatDocPtr& doc);

  // The batches for one local update (each with a fresh version-4 id): the update itself when
  // it continues the last batch or cannot be read; a re-export of the missing range when it
  // starts elsewhere; none when it brings nothing new.
  std::vector<Batch> batches_for(std::string_view update);

 private:
  std::weak_ptr<chat_doc::ChatDoc> doc_;
  std::mutex mutex_;
  crdt::PeerId peer_ = 0;       // guarded by mutex_
  crdt::Counter exported_ = 0;  // guarded by mutex_
};

}  // namespace rovedizi::dochost::chat2

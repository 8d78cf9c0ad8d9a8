#pragma once

// The documents store: docs.sqlite3 in the data directory, holding every chat document's
// last snapshot (and the registry's under "registry1"), the processed-command ledger, the
// chat sync outbox and the durable sync jobs.
//
// Every operation is a blocking call: it takes the connection mutex for its whole run (its
// transaction included) and returns its result or the database error unchanged. The writes an
// answer may acknowledge (chat snapshots with a cursor, document deletes, the ledger, the
// outbox and the sync jobs) are on disk when they return: the log is synced after the commit,
// and calls that commit while a sync runs share the next one. It must never
// run on the engine thread: engine coroutines call it through util::run_blocking. The store is
// shared by std::shared_ptr; the last reference closes the connection.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "store/store_error.h"
#include "util/shared_async_mutex.h"
#include "util/sqlite.h"

namespace rovedizi::store {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
// The bytes of a text, as the store's methods take them.
inline ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
// Stored bytes read as a text (a snapshot or an update, as the document layer takes them).
inline std::string_view text_of(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

template <class T>
using StoreResult = std::expected<T, DocsStoreError>;

struct SnapshotWithCursor {
  Bytes bytes;
  std::int64_t cursor = 0;  // 0 when saved without one
  std::uint32_t epoch = 0;
};

struct OutboxEntry {
  std::string batch_id;
  Bytes bytes;
  bool operator==(const OutboxEntry&) const = default;
};

struct ProcessedCommand {
  std::string command_id;
  std::int64_t processed_at = 0;
};

// The outcome recorded with a ledger row: the command's status word and its resolution.
struct CommandOutcomeRecord {
  std::string status;
  std::optional<std::string> resolution;
  bool operator==(const CommandOutcomeRecord&) const = default;
};

struct ReconcileState {
  std::int64_t version = 0;
  std::string cursor;
};

struct PendingCounts {
  std::uint64_t outbox = 0;
  std::uint64_t jobs = 0;
};

// Paged listings never return more than this many ids.
inline constexpr std::uint64_t kMaxPage = 64;

class DocsStore {
 public:
  // Opens (creating when missing) and migrates the file; the caller creates its folder. Every
  // failure comes back unchanged and the file is left as it was: the form for any store that
  // is not the engine's own (the local import opens another workspace's file with it).
  static StoreResult<std::shared_ptr<DocsStore>> open(const std::filesystem::path& path);
  // Opens the engine's own store in its data directory. A file that SQLite reports as not a
  // database or corrupt, at open or in a check of every page made before anything writes to
  // it, is renamed aside as found ("<name>.corrupt-<ms>", with its -wal and -shm files) and a
  // new store gets every row still readable in it; a write-ahead log that does not check out is
  // copied aside first ("<name>-wal.corrupt-<ms>"). Every other failure comes back unchanged.
  static StoreResult<std::shared_ptr<DocsStore>> open_own(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  // The set-aside file this store was rebuilt from when open_own found it damaged: rows that
  // were on its damaged pages are missing from this store.
  const std::optional<std::filesystem::path>& rebuilt_from() const { return rebuilt_from_; }

  // Keeps a document's bytes that no longer read in a new file beside the store,
  // "<name>.snapshot.damaged-<ms>", readable by its owner only, for a look later. The file's
  // path, or the system's reason it could not be written. Safe from any thread.
  std::expected<std::filesystem::path, std::error_code> keep_damaged(std::string_view name,
                                                                     std::string_view bytes) const;

  // Snapshots.
  // The id of every stored snapshot, in byte order.
  StoreResult<std::vector<std::string>> snapshot_ids();
  StoreResult<bool> snapshot_exists(std::string_view doc_id);
  StoreResult<std::optional<Bytes>> load_snapshot(std::string_view doc_id);
  StoreResult<void> save_snapshot(std::string_view doc_id, ByteView bytes);
  // The same, its commit flushed to disk before it returns: what it replaces may be dropped
  // then. A plain save is flushed only at a checkpoint or the next synced write, and a power
  // loss can take the newest of them.
  StoreResult<void> save_snapshot_synced(std::string_view doc_id, ByteView bytes);
  // Puts every commit made so far on disk (the log synced); callers that arrive while a sync
  // runs share the next one.
  StoreResult<void> flush();
  StoreResult<std::optional<SnapshotWithCursor>> load_snapshot_with_cursor(std::string_view doc_id);
  StoreResult<void> save_snapshot_with_cursor(std::string_view doc_id, ByteView bytes,
                                              std::int64_t cursor, std::uint32_t epoch);
  // With `batches` appended to the outbox in the same transaction: the snapshot never holds a
  // change its outbox lacks, and a batch is never stored by a save that failed.
  StoreResult<void> save_snapshot_verified(
      std::string_view doc_id, ByteView bytes, std::int64_t cursor, std::uint32_t epoch,
      std::span<const std::pair<std::string, std::string>> batches = {});
  StoreResult<std::int64_t> snapshot_cursor(std::string_view doc_id);
  StoreResult<std::uint32_t> snapshot_epoch(std::string_view doc_id);
  StoreResult<bool> cursor_verified(std::string_view doc_id);
  // Snapshot, outbox, jobs and outbox marker of one document, all or none.
  StoreResult<void> delete_doc(std::string_view doc_id);

  // Processed-command ledger.
  StoreResult<bool> command_processed(std::string_view command_id);
  // Records the command as processed at `processed_at` (a row copied from another store keeps
  // its own time); true when this call recorded it, an existing row keeps its first time.
  StoreResult<bool> mark_command_processed_at(std::string_view command_id,
                                              std::int64_t processed_at);
  StoreResult<std::vector<ProcessedCommand>> processed_commands();
  // Records the outcome with the command's ledger row; false when there is no row.
  StoreResult<bool> record_command_outcome(std::string_view command_id, std::string_view status,
                                           const std::optional<std::string>& resolution);
  // The outcome recorded with the row; nothing without a row or before an outcome.
  StoreResult<std::optional<CommandOutcomeRecord>> command_outcome(std::string_view command_id);
  // When the command's row was recorded; nothing without a row.
  StoreResult<std::optional<std::int64_t>> command_processed_time(std::string_view command_id);
  // Deletes the command's row while it holds no outcome, so the command is executed again: for
  // a command found consumed whose effect never began. True when a row was deleted.
  StoreResult<bool> release_unresolved_command(std::string_view command_id);

  // Chat sync outbox.
  StoreResult<void> append_outbox(std::string_view doc_id, std::string_view batch_id,
                                  ByteView bytes);
  // The same insert for each (batch id, bytes) in order, all in one transaction: every batch is
  // stored, or none (a failure rolls back and counts as a failed append).
  StoreResult<void> append_outbox_batches(
      std::string_view doc_id, std::span<const std::pair<std::string, std::string>> batches);
  StoreResult<std::vector<OutboxEntry>> load_outbox(std::string_view doc_id);
  StoreResult<std::vector<OutboxEntry>> load_outbox_for_checkpoint(std::string_view doc_id);
  StoreResult<void> mark_needs_checkpoint(std::string_view doc_id, std::string_view batch_id);
  StoreResult<void> remove_outbox_batch(std::string_view doc_id, std::string_view batch_id);
  // The same delete for each batch id in order, all in one transaction: every row goes, or none.
  StoreResult<void> remove_outbox_batches(std::string_view doc_id,
                                          std::span<const std::string> batch_ids);
  StoreResult<bool> outbox_nonempty(std::string_view doc_id);
  StoreResult<bool> outbox_initialized(std::string_view doc_id);
  // Seeds the outbox once per marker row, each update under a fresh UUID batch id.
  StoreResult<void> init_outbox(std::string_view doc_id, const std::vector<Bytes>& updates);

  // Durable sync jobs.
  StoreResult<void> enqueue_job(std::string_view doc_id, std::string_view kind);
  StoreResult<std::optional<std::int64_t>> job_version(std::string_view doc_id,
                                                       std::string_view kind);
  StoreResult<void> complete_job(std::string_view doc_id, std::string_view kind,
                                 std::int64_t version);
  StoreResult<std::vector<std::string>> list_jobs(std::string_view kind, std::string_view after,
                                                  std::uint64_t limit);
  StoreResult<std::vector<std::string>> docs_with_pending_sync(std::string_view after,
                                                               std::uint64_t limit);
  StoreResult<std::optional<ReconcileState>> reconcile_state();
  StoreResult<void> advance_reconcile(std::int64_t expected_version,
                                      const std::vector<std::string>& page);
  StoreResult<PendingCounts> pending_counts();

  // Whether an append for the document failed since the store was opened (kept until the
  // store closes, whatever succeeds later).
  bool outbox_append_failed(std::string_view doc_id) const;

  // The write gate: an asynchronous lock that the chat snapshot workers hold, one at a time
  // across every chat of this store, for each background save. No store operation takes it.
  util::SharedAsyncMutex& write_gate() { return write_gate_; }

  // For the maintenance routines: runs `f` with the connection, holding its mutex.
  template <class F>
  auto with_connection(F&& f) {
    std::lock_guard lock(conn_mutex_);
    return f(conn_);
  }

 private:
  DocsStore(util::sqlite::Database conn, std::filesystem::path path)
      : conn_(std::move(conn)), path_(std::move(path)) {}

  // Sets the damaged file at `path` aside and opens a new store with its readable rows.
  static StoreResult<std::shared_ptr<DocsStore>> rebuild_from_damaged(
      const std::filesystem::path& path, const std::string& damage);

  // AtCheckpoint: the next checkpoint or synced write flushes it; Commit: a full-sync commit;
  // Flush: the log synced after the commit, shared with the calls that commit meanwhile.
  enum class Sync { AtCheckpoint, Commit, Flush };
  StoreResult<void> save_with(std::string_view sql, std::string_view doc_id, ByteView bytes,
                              std::optional<std::pair<std::int64_t, std::uint32_t>> cursor,
                              Sync sync = Sync::AtCheckpoint);
  // save_with's transaction, with conn_mutex_ held.
  StoreResult<void> save_held(std::string_view sql, std::string_view doc_id, ByteView bytes,
                              std::optional<std::pair<std::int64_t, std::uint32_t>> cursor);
  // save_held's statements inside the caller's transaction.
  StoreResult<void> save_statements(std::string_view sql, std::string_view doc_id, ByteView bytes,
                                    std::optional<std::pair<std::int64_t, std::uint32_t>> cursor);
  // The outbox inserts inside the caller's transaction.
  StoreResult<void> insert_outbox_rows(
      std::string_view doc_id, std::span<const std::pair<std::string, std::string>> batches);
  void note_failed_append(std::string_view doc_id);
  // Runs `write` under the connection mutex and, when it succeeds, syncs the log before
  // returning.
  template <class T, class F>
  StoreResult<T> durable(F&& write);
  // With conn_mutex_ held: the number of the commit just made.
  std::uint64_t note_commit() { return ++commits_; }
  // Syncs the log unless a sync that began after commit `commit` already ran.
  StoreResult<void> flush_to(std::uint64_t commit);

  util::SharedAsyncMutex write_gate_;
  std::mutex conn_mutex_;
  util::sqlite::Database conn_;  // guarded by conn_mutex_
  const std::filesystem::path path_;
  std::optional<std::filesystem::path> rebuilt_from_;
  std::uint64_t commits_ = 0;  // guarded by conn_mutex_

  std::mutex flush_mutex_;     // taken alone or before conn_mutex_, never the other way
  std::uint64_t flushed_ = 0;  // guarded by flush_mutex_: commits up to it are on disk

  mutable std::mutex failed_mutex_;  // taken after conn_mutex_ or alone, never the other way
  std::set<std::string, std::less<>> failed_outbox_docs_;  // guarded by failed_mutex_
};

}  // namespace rovedizi::store

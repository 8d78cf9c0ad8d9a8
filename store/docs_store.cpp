/*
 * Keeps documents, their outbox batches, processed commands and versioned sync jobs in one SQLite
 * database in WAL mode. Public calls take conn_mutex_, prepare and bind through the templated
 * helpers, and turn each SQLite failure into a DocsStoreError. Commits run at synchronous=NORMAL,
 * which does not sync the log, so writes that must survive power loss go through durable() or
 * flush_to(), where concurrent writers can share one sync. Locks nest in one direction:
 * flush_mutex_ before conn_mutex_, and conn_mutex_ before failed_mutex_. A damaged database is
 * moved aside and a new one filled from the rows that can still be read.
 */
#include "store/docs_store.h"

#include <spdlog/spdlog.h>
#include <uuid/uuid.h>

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "store/damaged_files.h"
#include "store/fault_points.h"
#include "store/maintenance.h"
#include "store/migrate.h"
#include "store/salvage.h"
#include "util/atomic_file.h"
#include "util/time.h"

namespace rovedizi::store {

namespace fs = std::filesystem;
using util::sqlite::Database;
using util::sqlite::SqliteError;
using util::sqlite::Statement;

namespace {

// In milliseconds, how long a statement waits on another connection's lock before it fails as
// busy. It holds for the migration and for all use after the open.
constexpr int kBusyTimeoutMs = 5000;
// The page size a new store is made with (an existing one keeps its own). A chat's snapshot is
// one row, rewritten whole by every save, so a long chat's row fills many pages: at 4 KiB a
// 250 KB row is some sixty pages, each its own write into the log, and its save takes about
// 1.6 times the CPU it takes at 16 KiB. Larger pages save a little more but put more small rows
// on each page, and so lose more of them to one damaged page.
constexpr int kNewStorePageSize = 16384;
// The shorter wait for the checkpoint made while opening, so that another connection holding the
// database delays the open by a fraction of a second and not by the full kBusyTimeoutMs.
constexpr int kOpenCheckpointBusyMs = 250;

std::unexpected<DocsStoreError> fail(SqliteError error) {
  return std::unexpected(DocsStoreError::sqlite(std::move(error)));
}

// The text form of a UUID is 32 hex digits and 4 hyphens, 36 characters; the 37th byte of the
// buffer takes the terminating NUL, which the returned string leaves out.
std::string new_batch_id() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

// Binds each argument in order as ?1, ?2, ...
struct Binder {
  Statement& stmt;
  // SQLite numbers parameters from 1. Each overload uses the index and then raises it, so the
  // order of the arguments at the call must match ?1, ?2, ... in the SQL text.
  int index = 1;
  std::expected<void, SqliteError> operator()(std::string_view text) {
    return stmt.bind_text(index++, text);
  }
  std::expected<void, SqliteError> operator()(ByteView bytes) {
    return stmt.bind_blob(index++, bytes);
  }
  std::expected<void, SqliteError> operator()(std::int64_t value) {
    return stmt.bind_int64(index++, value);
  }
};

// Prepares a statement and binds the arguments by position, leaving it ready to step. The
// argument's type picks the Binder overload: a string_view binds as text, a ByteView as a blob and
// an int64 as an integer, so callers convert other types first. There is no overload for null;
// record_command_outcome binds its nullable third parameter by hand.
template <class... Args>
StoreResult<Statement> prepared(Database& db, std::string_view sql, Args... args) {
  auto stmt = db.prepare_kept(sql);
  if (!stmt) return fail(stmt.error());
  Binder bind{*stmt};
  (void)bind;  // unused by statements without parameters
  // Starts out as success. The fold below goes through the arguments from left to right, and once
  // one bind fails the rest are skipped, so the first error is the one returned.
  std::expected<void, SqliteError> bound;
  ((bound = bound ? bind(args) : bound), ...);
  if (!bound) return fail(bound.error());
  return std::move(*stmt);
}

// Runs one write that yields no rows. The refusal check comes before anything is prepared, so a
// refused write leaves the database as it was. Code that runs a write statement without this
// helper has to make the same check itself, as record_command_outcome does.
template <class... Args>
StoreResult<void> execute(Database& db, std::string_view sql, Args... args) {
  if (auto refused = refused_write()) return fail(std::move(*refused));
  auto stmt = prepared(db, sql, args...);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ran = stmt->run(); !ran) return fail(ran.error());
  return {};
}

// Whether the query yields a row.
template <class... Args>
StoreResult<bool> has_row(Database& db, std::string_view sql, Args... args) {
  auto stmt = prepared(db, sql, args...);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // A query without rows is a normal answer, false, and not an error.
  return *row;
}

SqliteError type_error(std::string_view what) {
  SqliteError error;
  error.code = 20;  // SQLITE_MISMATCH
  error.extended_code = 20;
  error.message = std::string(what);
  return error;
}

// The three column readers check the stored type before reading. SQLite can hold a value of
// another type than the column declares and would convert it on reading, so a mismatch is reported
// with the column's index. A null also counts as a mismatch, so nullable columns are tested for
// Null by the caller first.
StoreResult<Bytes> blob_column(const Statement& stmt, int column) {
  if (stmt.column_type(column) != util::sqlite::ColumnType::Blob) {
    return fail(
        type_error("Invalid column type at index " + std::to_string(column) + ", expected a blob"));
  }
  return stmt.column_blob(column);
}

StoreResult<std::string> text_column(const Statement& stmt, int column) {
  if (stmt.column_type(column) != util::sqlite::ColumnType::Text) {
    return fail(
        type_error("Invalid column type at index " + std::to_string(column) + ", expected text"));
  }
  return stmt.column_text(column);
}

StoreResult<std::int64_t> int_column(const Statement& stmt, int column) {
  if (stmt.column_type(column) != util::sqlite::ColumnType::Integer) {
    return fail(type_error("Invalid column type at index " + std::to_string(column) +
                           ", expected an integer"));
  }
  return stmt.column_int64(column);
}

// Runs `body` inside BEGIN DEFERRED ... COMMIT; any failure rolls the whole call back.
template <class F>
StoreResult<void> in_transaction(Database& db, F&& body) {
  // DEFERRED takes no lock until the first statement reads or writes. SQLite does not nest BEGIN,
  // so a body must not call in_transaction itself; helpers meant for use inside one, such as
  // save_statements and insert_outbox_rows, leave BEGIN to their caller.
  if (auto begun = db.exec("BEGIN DEFERRED"); !begun) return fail(begun.error());
  StoreResult<void> result = body();
  if (result) {
    if (auto done = db.exec("COMMIT"); !done) result = fail(done.error());
  }
  // Some errors make SQLite roll the transaction back by itself, and a second ROLLBACK would then
  // fail, hence the test. After a failed COMMIT the transaction can still be open, and this closes
  // it so that the next BEGIN works.
  if (!result && db.in_transaction()) (void)db.exec("ROLLBACK");
  return result;
}

// Takes over a statement that is already bound and reads batch_id from column 0 and bytes from
// column 1. One unreadable row fails the whole call; no partial list is returned.
StoreResult<std::vector<OutboxEntry>> read_outbox(Statement stmt) {
  std::vector<OutboxEntry> entries;
  while (true) {
    auto row = stmt.step();
    if (!row) return fail(row.error());
    if (!*row) return entries;
    auto batch = text_column(stmt, 0);
    if (!batch) return std::unexpected(batch.error());
    auto bytes = blob_column(stmt, 1);
    if (!bytes) return std::unexpected(bytes.error());
    entries.push_back({std::move(*batch), std::move(*bytes)});
  }
}

StoreResult<std::vector<std::string>> read_ids(Statement stmt) {
  std::vector<std::string> ids;
  while (true) {
    auto row = stmt.step();
    if (!row) return fail(row.error());
    if (!*row) return ids;
    auto id = text_column(stmt, 0);
    if (!id) return std::unexpected(id.error());
    ids.push_back(std::move(*id));
  }
}

// The minimum is taken while the value is still unsigned. Cast directly, the largest 64-bit limit
// would become -1, and SQLite reads a negative LIMIT as no limit at all.
std::int64_t clamp_limit(std::uint64_t limit) {
  return static_cast<std::int64_t>(std::min(limit, kMaxPage));
}

// Opens and prepares one connection; the migration included.
StoreResult<Database> open_connection(const fs::path& path) {
  auto db = Database::open(path);
  if (!db) return fail(db.error());
  // Takes effect only while the file is still empty, and must come before the log is enabled.
  if (auto r = db->exec("PRAGMA page_size=" + std::to_string(kNewStorePageSize)); !r)
    return fail(r.error());
  if (auto wal = db->enable_wal(); !wal) return fail(wal.error());
  // In WAL mode NORMAL commits without syncing the log. A commit survives a crash of the process
  // but may be lost with the power, which is why flush_to exists.
  if (auto r = db->exec("PRAGMA synchronous=NORMAL"); !r) return fail(r.error());
  // 64 MiB (64 x 1024 x 1024). SQLite cuts the log file back to this size once it has been
  // checkpointed and starts over; the log can still grow past it in between.
  if (auto r = db->exec("PRAGMA journal_size_limit=67108864"); !r) return fail(r.error());
  if (auto r = db->set_busy_timeout(kBusyTimeoutMs); !r) return fail(r.error());
  if (auto migrated = migrate(*db); !migrated) return std::unexpected(migrated.error());
  // Shortened for the checkpoint only and restored right after it. The migration above runs with
  // the long wait, because its failure fails the open, while the checkpoint's outcome is not
  // looked at here.
  if (auto r = db->set_busy_timeout(kOpenCheckpointBusyMs); !r) return fail(r.error());
  checkpoint_wal(*db, path, "open");
  if (auto r = db->set_busy_timeout(kBusyTimeoutMs); !r) return fail(r.error());
  return std::move(*db);
}

}  // namespace

// Writes the given bytes to a new file beside the database, readable and writable by the owner
// only, and returns its path. For the name "a" at time 1000 the file is "a.snapshot.damaged-1000".
// It uses no connection and therefore takes no lock.
std::expected<fs::path, std::error_code> DocsStore::keep_damaged(std::string_view name,
                                                                 std::string_view bytes) const {
  fs::path kept = path_.parent_path() /
                  (std::string(name) + ".snapshot.damaged-" + std::to_string(util::now_unix_ms()));
  if (auto written = util::write_file_atomic(kept, bytes, 0600); !written)
    return std::unexpected(written.error());
  return kept;
}

// Opens the database as it is and hands corruption back as an error. Setting aside and rebuilding
// happen only through open_own.
StoreResult<std::shared_ptr<DocsStore>> DocsStore::open(const fs::path& path) {
  auto conn = open_connection(path);
  if (!conn) return std::unexpected(conn.error());
  return std::shared_ptr<DocsStore>(new DocsStore(std::move(*conn), path));
}

StoreResult<std::shared_ptr<DocsStore>> DocsStore::open_own(const fs::path& path) {
  // Both looks come before anything writes: the open's migration and checkpoint change the file
  // and its log, and what is set aside or copied is what was found.
  (void)keep_damaged_log(path, "docs store");
  // The check has three kinds of outcome. Damaged leads to a rebuild without opening the file at
  // all, Whole lets the open below stand on its own, and any other verdict means the check has to
  // be repeated after the open.
  const PageFinding found = check_pages(path);
  if (found.verdict == PageFinding::Verdict::Damaged)
    return rebuild_from_damaged(path, found.detail);
  auto opened = open(path);
  if (opened) {
    // A look that could not run before the open runs now, on the opened file.
    if (found.verdict == PageFinding::Verdict::Whole) return opened;
    const PageFinding again = check_pages(path);
    if (again.verdict != PageFinding::Verdict::Damaged) return opened;
    opened->reset();  // closes the file before it moves
    return rebuild_from_damaged(path, again.detail);
  }
  // Only an error that SQLite reports as corruption leads to a rebuild. Any other failure, such as
  // a busy database or a failed migration step, is returned with the file left in its place, since
  // moving it would cost a database that may be whole.
  const SqliteError* cause = opened.error().sqlite_cause();
  if (!cause || !cause->is_corrupt()) return opened;
  return rebuild_from_damaged(path, opened.error().message());
}

// The damaged database must be out of the way first, because open() makes the fresh one at the
// same path. Rows are then copied from the set-aside file into the migrated, empty store. If the
// fresh open fails, its error is returned and the old data stays where it was set aside. The path
// is kept in rebuilt_from_, which marks this store as a rebuilt one.
StoreResult<std::shared_ptr<DocsStore>> DocsStore::rebuild_from_damaged(const fs::path& path,
                                                                        const std::string& damage) {
  auto aside = set_aside_database(path);
  if (!aside) return std::unexpected(DocsStoreError::io(aside.error()));
  auto fresh = open(path);
  if (!fresh) return fresh;
  const Salvaged salvaged =
      (*fresh)->with_connection([&aside](Database& db) { return copy_readable_rows(db, *aside); });
  (*fresh)->rebuilt_from_ = *aside;
  spdlog::warn(
      "docs store: database damaged; set aside and rebuilt from its readable rows path={} "
      "aside={} kept={} unreadable={} err={}",
      path.string(), aside->string(), salvaged.kept, salvaged.unreadable, damage);
  return fresh;
}

// ---- Durability ----

template <class T, class F>
StoreResult<T> DocsStore::durable(F&& write) {
  StoreResult<T> result;
  std::uint64_t commit = 0;
  {
    std::lock_guard lock(conn_mutex_);
    result = write();
    // Numbered before the lock is released, so the number belongs to this write. A failed write
    // gets no number and needs no sync.
    if (result) commit = note_commit();
  }
  if (!result) return result;
  // conn_mutex_ has been released by the end of the block above. flush_to takes flush_mutex_ and
  // then conn_mutex_, so calling it with conn_mutex_ held would deadlock.
  if (auto flushed = flush_to(commit); !flushed) return std::unexpected(flushed.error());
  return result;
}

// Makes durable what has been counted in commits_ up to this moment, such as saves that returned
// without waiting for a sync. Later commits are not waited for.
StoreResult<void> DocsStore::flush() {
  std::uint64_t commit = 0;
  {
    std::lock_guard lock(conn_mutex_);
    commit = commits_;
  }
  return flush_to(commit);
}

StoreResult<void> DocsStore::flush_to(std::uint64_t commit) {
  std::lock_guard flushing(flush_mutex_);
  // One sync can serve several writers. Say commits 7 and 8 are in and the writer of 7 gets
  // flush_mutex_ first: it reads upto = 8, syncs and sets flushed_ to 8. The writer of 8 then
  // finds 8 >= 8 and returns without a sync of its own.
  if (flushed_ >= commit) return {};
  std::uint64_t upto = 0;
  sqlite3_file* log = nullptr;
  {
    // The count is read before the sync starts. A commit that lands while the sync is running may
    // not be covered by it, so it must not be included in upto.
    std::lock_guard lock(conn_mutex_);
    // Everything committed by now is covered.
    upto = commits_;
    // In WAL mode the journal pointer refers to the write-ahead log, the file that holds the
    // commits not yet checkpointed.
    if (sqlite3_file_control(conn_.handle(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) !=
        SQLITE_OK) {
      log = nullptr;
    }
  }
  // The sync runs without the connection: writers commit meanwhile and share the next one. The
  // log stays open as long as the connection, which outlives this call.
  int rc = SQLITE_OK;
  // SQLite leaves pMethods null for a file that is not open, and calling xSync through it would
  // crash.
  if (log != nullptr && log->pMethods != nullptr)
    rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
  // The low byte of an extended result code is its primary code: 1034, a failed fsync, gives 1034
  // & 0xff = 10, the general I/O error. Returning here leaves flushed_ as it was, so a later call
  // syncs again.
  if (rc != SQLITE_OK) return fail(SqliteError{rc & 0xff, rc, sqlite3_errstr(rc)});
  flushed_ = upto;
  return {};
}

// ---- Snapshots ----

StoreResult<std::vector<std::string>> DocsStore::snapshot_ids() {
  std::lock_guard lock(conn_mutex_);
  auto stmt = prepared(conn_, "SELECT doc_id FROM snapshots ORDER BY doc_id");
  if (!stmt) return std::unexpected(stmt.error());
  return read_ids(std::move(*stmt));
}

StoreResult<bool> DocsStore::snapshot_exists(std::string_view doc_id) {
  std::lock_guard lock(conn_mutex_);
  return has_row(conn_, "SELECT 1 FROM snapshots WHERE doc_id = ?1", doc_id);
}

// A missing document gives success with an empty optional. A row whose bytes are not a blob gives
// an error, so damage is not taken for absence.
StoreResult<std::optional<Bytes>> DocsStore::load_snapshot(std::string_view doc_id) {
  std::lock_guard lock(conn_mutex_);
  auto stmt = prepared(conn_, "SELECT bytes FROM snapshots WHERE doc_id = ?1", doc_id);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<Bytes>{};
  auto bytes = blob_column(*stmt, 0);
  if (!bytes) return std::unexpected(bytes.error());
  return std::optional<Bytes>(std::move(*bytes));
}

// The common path of the snapshot saves that write no outbox rows. The SQL must use ?1 to ?3 for
// id, bytes and time, and also ?4 and ?5 for cursor and epoch when a cursor is given. Sync::Commit
// makes the commit itself sync; Sync::Flush syncs afterwards through flush_to, where the sync can
// be shared; otherwise the call returns after the commit and leaves the sync to a later flush.
StoreResult<void> DocsStore::save_with(std::string_view sql, std::string_view doc_id,
                                       ByteView bytes,
                                       std::optional<std::pair<std::int64_t, std::uint32_t>> cursor,
                                       Sync sync) {
  StoreResult<void> saved;
  std::uint64_t commit = 0;
  {
    std::lock_guard lock(conn_mutex_);
    // SQLite refuses to change this setting inside a transaction, so it is set before save_held
    // begins one. conn_mutex_ stays held until NORMAL is back, which keeps other writers from
    // committing under FULL.
    if (sync == Sync::Commit) {
      // In WAL mode a full-sync commit flushes the log before it returns.
      if (auto r = conn_.exec("PRAGMA synchronous=FULL"); !r) return fail(r.error());
    }
    saved = save_held(sql, doc_id, bytes, cursor);
    if (saved) commit = note_commit();
    if (sync == Sync::Commit) {
      auto normal = conn_.exec("PRAGMA synchronous=NORMAL");
      // When the save failed too, its own error is the one returned, as it tells the caller more.
      if (!normal && saved) return fail(normal.error());
    }
  }
  // Reached after conn_mutex_ is released, as flush_to requires.
  if (saved && sync == Sync::Flush) return flush_to(commit);
  return saved;
}

StoreResult<void> DocsStore::save_held(
    std::string_view sql, std::string_view doc_id, ByteView bytes,
    std::optional<std::pair<std::int64_t, std::uint32_t>> cursor) {
  return in_transaction(conn_, [&] { return save_statements(sql, doc_id, bytes, cursor); });
}

// The statements of a save without BEGIN or COMMIT, so that save_snapshot_verified can run them in
// the same transaction as its outbox rows. The caller holds conn_mutex_ and has a transaction
// open; the snapshot and the removal of the marker then take effect together.
StoreResult<void> DocsStore::save_statements(
    std::string_view sql, std::string_view doc_id, ByteView bytes,
    std::optional<std::pair<std::int64_t, std::uint32_t>> cursor) {
  const std::int64_t now = util::now_unix_ms_or_zero();
  StoreResult<void> saved = cursor ? execute(conn_, sql, doc_id, bytes, now, cursor->first,
                                             static_cast<std::int64_t>(cursor->second))
                                   : execute(conn_, sql, doc_id, bytes, now);
  if (!saved) return saved;
  // After a failed outbox append the outbox may lack an update: dropping the marker makes
  // the next opener seed the outbox again.
  if (outbox_append_failed(doc_id)) {
    return execute(conn_, "DELETE FROM chat_outbox_initialized WHERE doc_id=?1", doc_id);
  }
  return {};
}

// On an existing row only bytes and saved_at change; cursor, epoch and cursor_verified keep their
// earlier values.
StoreResult<void> DocsStore::save_snapshot(std::string_view doc_id, ByteView bytes) {
  return save_with(
      "INSERT INTO snapshots (doc_id, bytes, saved_at) VALUES (?1, ?2, ?3)\n"
      "ON CONFLICT(doc_id) DO UPDATE SET bytes = excluded.bytes, saved_at = excluded.saved_at",
      doc_id, bytes, std::nullopt);
}

// The same upsert as save_snapshot, but the log is synced by the time the commit returns.
StoreResult<void> DocsStore::save_snapshot_synced(std::string_view doc_id, ByteView bytes) {
  return save_with(
      "INSERT INTO snapshots (doc_id, bytes, saved_at) VALUES (?1, ?2, ?3)\n"
      "ON CONFLICT(doc_id) DO UPDATE SET bytes = excluded.bytes, saved_at = excluded.saved_at",
      doc_id, bytes, std::nullopt, Sync::Commit);
}

StoreResult<std::optional<SnapshotWithCursor>> DocsStore::load_snapshot_with_cursor(
    std::string_view doc_id) {
  std::lock_guard lock(conn_mutex_);
  auto stmt =
      prepared(conn_, "SELECT bytes, cursor, epoch FROM snapshots WHERE doc_id = ?1", doc_id);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<SnapshotWithCursor>{};
  SnapshotWithCursor snapshot;
  auto bytes = blob_column(*stmt, 0);
  if (!bytes) return std::unexpected(bytes.error());
  snapshot.bytes = std::move(*bytes);
  // A null cursor or epoch leaves the field of the result at its default. Each is tested on its
  // own, so one may be set without the other.
  if (stmt->column_type(1) != util::sqlite::ColumnType::Null) {
    auto cursor = int_column(*stmt, 1);
    if (!cursor) return std::unexpected(cursor.error());
    snapshot.cursor = *cursor;
  }
  if (stmt->column_type(2) != util::sqlite::ColumnType::Null) {
    auto epoch = int_column(*stmt, 2);
    if (!epoch) return std::unexpected(epoch.error());
    snapshot.epoch = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*epoch));
  }
  return std::optional<SnapshotWithCursor>(std::move(snapshot));
}

// Storing a new cursor on an existing row resets cursor_verified to 0: the flag vouches for one
// particular cursor and must not carry over to the next. Returns after the log is synced.
StoreResult<void> DocsStore::save_snapshot_with_cursor(std::string_view doc_id, ByteView bytes,
                                                       std::int64_t cursor, std::uint32_t epoch) {
  return save_with(
      "INSERT INTO snapshots (doc_id, bytes, saved_at, cursor, epoch) VALUES (?1, ?2, ?3, ?4, "
      "?5)\n"
      "ON CONFLICT(doc_id) DO UPDATE SET bytes = excluded.bytes, saved_at = excluded.saved_at,\n"
      "cursor = excluded.cursor, epoch = excluded.epoch, cursor_verified = 0",
      doc_id, bytes, std::make_pair(cursor, epoch), Sync::Flush);
}

namespace {
// The flag is a literal 1 in both the insert and the update, so the statement takes the same five
// parameters as the unverified save and fits save_statements.
constexpr std::string_view kSaveVerifiedSql =
    "INSERT INTO snapshots (doc_id, bytes, saved_at, cursor, epoch, cursor_verified) VALUES "
    "(?1, ?2, ?3, ?4, ?5, 1)\n"
    "ON CONFLICT(doc_id) DO UPDATE SET bytes = excluded.bytes, saved_at = excluded.saved_at,\n"
    "cursor = excluded.cursor, epoch = excluded.epoch, cursor_verified = 1";
}  // namespace

// Writes the outbox batches and the snapshot in one transaction, so a verified cursor is never
// stored without the batches that came with it. Either both are there after a crash or neither is.
StoreResult<void> DocsStore::save_snapshot_verified(
    std::string_view doc_id, ByteView bytes, std::int64_t cursor, std::uint32_t epoch,
    std::span<const std::pair<std::string, std::string>> batches) {
  auto result = durable<void>([&] {
    return in_transaction(conn_, [&]() -> StoreResult<void> {
      if (auto inserted = insert_outbox_rows(doc_id, batches); !inserted) return inserted;
      fail_point("chat-snapshot-after-outbox");
      return save_statements(kSaveVerifiedSql, doc_id, bytes, std::make_pair(cursor, epoch));
    });
  });
  // Runs after durable has returned, with conn_mutex_ released. A failure without batches leaves
  // no update missing from the outbox, so the document is marked only when there were some.
  if (!result && !batches.empty()) note_failed_append(doc_id);
  return result;
}

// Gives 0 both for a missing row and for a row with a null cursor; load_snapshot_with_cursor tells
// the two apart.
StoreResult<std::int64_t> DocsStore::snapshot_cursor(std::string_view doc_id) {
  std::lock_guard lock(conn_mutex_);
  auto stmt =
      prepared(conn_, "SELECT COALESCE(cursor, 0) FROM snapshots WHERE doc_id = ?1", doc_id);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::int64_t{0};
  return int_column(*stmt, 0);
}

StoreResult<std::uint32_t> DocsStore::snapshot_epoch(std::string_view doc_id) {
  std::lock_guard lock(conn_mutex_);
  auto stmt = prepared(conn_, "SELECT COALESCE(epoch, 0) FROM snapshots WHERE doc_id = ?1", doc_id);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::uint32_t{0};
  auto epoch = int_column(*stmt, 0);
  if (!epoch) return std::unexpected(epoch.error());
  // SQLite integers are signed 64-bit and the epoch is unsigned 32-bit. 4294967295 still passes;
  // 4294967296 or -1 is reported, because the cast would turn it into another valid-looking epoch.
  if (*epoch < 0 || *epoch > 0xffffffffLL) {
    return fail(type_error("Integer " + std::to_string(*epoch) + " out of range at index 0"));
  }
  return static_cast<std::uint32_t>(*epoch);
}

StoreResult<bool> DocsStore::cursor_verified(std::string_view doc_id) {
  std::lock_guard lock(conn_mutex_);
  auto stmt = prepared(conn_, "SELECT cursor_verified FROM snapshots WHERE doc_id = ?1", doc_id);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return false;
  auto flag = int_column(*stmt, 0);
  if (!flag) return std::unexpected(flag.error());
  return *flag != 0;
}

// Clears the document from four tables in one transaction, with its sync jobs of every kind. Since
// the initialized marker goes as well, init_outbox will seed the outbox afresh if the same id is
// used again.
StoreResult<void> DocsStore::delete_doc(std::string_view doc_id) {
  return durable<void>([&] {
    return in_transaction(conn_, [&]() -> StoreResult<void> {
      for (std::string_view sql : {
               "DELETE FROM snapshots WHERE doc_id = ?1",
               "DELETE FROM chat_outbox WHERE doc_id = ?1",
               "DELETE FROM chat_sync_jobs WHERE doc_id = ?1",
               "DELETE FROM chat_outbox_initialized WHERE doc_id = ?1",
           }) {
        if (auto r = execute(conn_, sql, doc_id); !r) return r;
      }
      return StoreResult<void>{};
    });
  });
}

// ---- Processed-command ledger ----

StoreResult<bool> DocsStore::command_processed(std::string_view command_id) {
  std::lock_guard lock(conn_mutex_);
  return has_row(conn_, "SELECT 1 FROM processed_commands WHERE command_id = ?1", command_id);
}

// Returns true only for the call that inserted the row. A repeated command_id is ignored, keeps
// its first processed_at and returns false, so the result tells a caller whether it is the first
// to claim the command.
StoreResult<bool> DocsStore::mark_command_processed_at(std::string_view command_id,
                                                       std::int64_t processed_at) {
  return durable<bool>([&]() -> StoreResult<bool> {
    auto r = execute(conn_,
                     "INSERT OR IGNORE INTO processed_commands (command_id, processed_at) VALUES "
                     "(?1, ?2)",
                     command_id, processed_at);
    if (!r) return std::unexpected(r.error());
    // changes() reports on the connection's latest write, so it has to be read before conn_mutex_
    // is released and another thread writes.
    return conn_.changes() > 0;
  });
}

// The query has no ORDER BY, so callers must not rely on the order of the rows.
StoreResult<std::vector<ProcessedCommand>> DocsStore::processed_commands() {
  std::lock_guard lock(conn_mutex_);
  auto stmt = prepared(conn_, "SELECT command_id, processed_at FROM processed_commands");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<ProcessedCommand> rows;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return rows;
    auto id = text_column(*stmt, 0);
    if (!id) return std::unexpected(id.error());
    auto at = int_column(*stmt, 1);
    if (!at) return std::unexpected(at.error());
    rows.push_back({std::move(*id), *at});
  }
}

StoreResult<bool> DocsStore::record_command_outcome(std::string_view command_id,
                                                    std::string_view status,
                                                    const std::optional<std::string>& resolution) {
  // This method runs its statement directly and not through execute(), so the refusal check is
  // made here.
  if (auto refused = refused_write()) return fail(std::move(*refused));
  return durable<bool>([&]() -> StoreResult<bool> {
    auto stmt = prepared(conn_,
                         "UPDATE processed_commands SET status = ?2, resolution = ?3 WHERE "
                         "command_id = ?1",
                         command_id, status);
    if (!stmt) return std::unexpected(stmt.error());
    // The third parameter is left open by prepared() and bound here, as text or as null when there
    // is no resolution.
    auto b = resolution ? stmt->bind_text(3, *resolution) : stmt->bind_null(3);
    if (!b) return fail(b.error());
    if (auto r = stmt->run(); !r) return fail(r.error());
    // False means that no such command is in the ledger; the update does not add one. An earlier
    // outcome is overwritten.
    return conn_.changes() > 0;
  });
}

// A command that is not in the ledger and one recorded without a status both give an empty
// optional. command_processed_time separates the two, as it finds a row whatever its status.
StoreResult<std::optional<CommandOutcomeRecord>> DocsStore::command_outcome(
    std::string_view command_id) {
  std::lock_guard lock(conn_mutex_);
  auto stmt = prepared(conn_,
                       "SELECT status, resolution FROM processed_commands WHERE command_id = ?1 "
                       "AND status IS NOT NULL",
                       command_id);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<CommandOutcomeRecord>();
  auto status = text_column(*stmt, 0);
  if (!status) return std::unexpected(status.error());
  CommandOutcomeRecord record{std::move(*status), std::nullopt};
  if (stmt->column_type(1) != util::sqlite::ColumnType::Null) {
    auto resolution = text_column(*stmt, 1);
    if (!resolution) return std::unexpected(resolution.error());
    record.resolution = std::move(*resolution);
  }
  return std::optional<CommandOutcomeRecord>(std::move(record));
}

StoreResult<std::optional<std::int64_t>> DocsStore::command_processed_time(
    std::string_view command_id) {
  std::lock_guard lock(conn_mutex_);
  auto stmt = prepared(conn_, "SELECT processed_at FROM processed_commands WHERE command_id = ?1",
                       command_id);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::int64_t>();
  auto at = int_column(*stmt, 0);
  if (!at) return std::unexpected(at.error());
  return std::optional<std::int64_t>(*at);
}

// Deletes a claim only while its status is null, so a recorded outcome stays. Once the row is
// gone, mark_command_processed_at returns true for the same id again. False means there was
// nothing to release.
StoreResult<bool> DocsStore::release_unresolved_command(std::string_view command_id) {
  if (auto refused = refused_write()) return fail(std::move(*refused));
  return durable<bool>([&]() -> StoreResult<bool> {
    auto r =
        execute(conn_, "DELETE FROM processed_commands WHERE command_id = ?1 AND status IS NULL",
                command_id);
    if (!r) return std::unexpected(r.error());
    return conn_.changes() > 0;
  });
}

// ---- Chat sync outbox ----

bool DocsStore::outbox_append_failed(std::string_view doc_id) const {
  // Has its own mutex because save_statements calls this with conn_mutex_ held. Code that holds
  // failed_mutex_ must therefore not go on to take conn_mutex_.
  std::lock_guard lock(failed_mutex_);
  return failed_outbox_docs_.contains(doc_id);
}

void DocsStore::note_failed_append(std::string_view doc_id) {
  std::lock_guard lock(failed_mutex_);
  failed_outbox_docs_.emplace(doc_id);
}

// Returns once the batch is synced to the log. With OR IGNORE, a row that conflicts with a stored
// one is skipped and still counts as success, so repeating an append does not fail on the
// duplicate.
StoreResult<void> DocsStore::append_outbox(std::string_view doc_id, std::string_view batch_id,
                                           ByteView bytes) {
  auto result = durable<void>([&] {
    return execute(conn_,
                   "INSERT OR IGNORE INTO chat_outbox(doc_id,batch_id,bytes) VALUES (?1,?2,?3)",
                   doc_id, batch_id, bytes);
  });
  // Never cleared while the store is open: a later append that succeeds does not bring the
  // lost update back, so every later snapshot save keeps making the next opener re-seed.
  if (!result) note_failed_append(doc_id);
  return result;
}

// Stores the batches in one transaction and with one sync, in place of a commit and a sync for
// each.
StoreResult<void> DocsStore::append_outbox_batches(
    std::string_view doc_id, std::span<const std::pair<std::string, std::string>> batches) {
  auto result = durable<void>(
      [&] { return in_transaction(conn_, [&] { return insert_outbox_rows(doc_id, batches); }); });
  // As for one append: nothing of the call was stored.
  if (!result) note_failed_append(doc_id);
  return result;
}

// Expects conn_mutex_ held and a transaction open, and takes neither itself. It stops at the first
// failure and relies on the caller's rollback to remove the rows already inserted.
StoreResult<void> DocsStore::insert_outbox_rows(
    std::string_view doc_id, std::span<const std::pair<std::string, std::string>> batches) {
  for (const auto& [batch_id, bytes] : batches) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    auto inserted =
        execute(conn_, "INSERT OR IGNORE INTO chat_outbox(doc_id,batch_id,bytes) VALUES (?1,?2,?3)",
                doc_id, std::string_view(batch_id), ByteView(data, bytes.size()));
    if (!inserted) return inserted;
  }
  return {};
}

// Entries come in the order of ordinal; batch_id could not give an order, since new_batch_id makes
// it at random.
StoreResult<std::vector<OutboxEntry>> DocsStore::load_outbox(std::string_view doc_id) {
  std::lock_guard lock(conn_mutex_);
  auto stmt = prepared(
      conn_, "SELECT batch_id,bytes FROM chat_outbox WHERE doc_id=?1 ORDER BY ordinal", doc_id);
  if (!stmt) return std::unexpected(stmt.error());
  return read_outbox(std::move(*stmt));
}

StoreResult<std::vector<OutboxEntry>> DocsStore::load_outbox_for_checkpoint(
    std::string_view doc_id) {
  std::lock_guard lock(conn_mutex_);
  auto stmt = prepared(conn_,
                       "SELECT batch_id,bytes FROM chat_outbox WHERE doc_id=?1 AND "
                       "needs_checkpoint=1 ORDER BY ordinal",
                       doc_id);
  if (!stmt) return std::unexpected(stmt.error());
  return read_outbox(std::move(*stmt));
}

// Commits without going through durable(), so the mark can be lost in a power failure. A batch
// that is no longer in the outbox matches no row, which still counts as success.
StoreResult<void> DocsStore::mark_needs_checkpoint(std::string_view doc_id,
                                                   std::string_view batch_id) {
  std::lock_guard lock(conn_mutex_);
  return execute(conn_, "UPDATE chat_outbox SET needs_checkpoint=1 WHERE doc_id=?1 AND batch_id=?2",
                 doc_id, batch_id);
}

// Does not wait for a sync. After a power failure the deleted batch may be back in the outbox, so
// a caller can meet a batch it has already removed.
StoreResult<void> DocsStore::remove_outbox_batch(std::string_view doc_id,
                                                 std::string_view batch_id) {
  std::lock_guard lock(conn_mutex_);
  return execute(conn_, "DELETE FROM chat_outbox WHERE doc_id=?1 AND batch_id=?2", doc_id,
                 batch_id);
}

// Removes all listed batches or, on an error, none. An id that is not in the outbox matches
// nothing and does not stop the others.
StoreResult<void> DocsStore::remove_outbox_batches(std::string_view doc_id,
                                                   std::span<const std::string> batch_ids) {
  std::lock_guard lock(conn_mutex_);
  return in_transaction(conn_, [&]() -> StoreResult<void> {
    for (const auto& batch_id : batch_ids) {
      auto removed = execute(conn_, "DELETE FROM chat_outbox WHERE doc_id=?1 AND batch_id=?2",
                             doc_id, std::string_view(batch_id));
      if (!removed) return removed;
    }
    return {};
  });
}

StoreResult<bool> DocsStore::outbox_nonempty(std::string_view doc_id) {
  std::lock_guard lock(conn_mutex_);
  auto stmt = prepared(conn_, "SELECT EXISTS(SELECT 1 FROM chat_outbox WHERE doc_id=?1)", doc_id);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // EXISTS yields one row holding 0 or 1 even for an empty table, so there is no case without a
  // row to handle here.
  auto flag = int_column(*stmt, 0);
  if (!flag) return std::unexpected(flag.error());
  return *flag != 0;
}

// Looks for the marker that init_outbox sets. save_statements removes it after a failed append and
// delete_doc removes it with the document; from then on the outbox counts as unseeded.
StoreResult<bool> DocsStore::outbox_initialized(std::string_view doc_id) {
  std::lock_guard lock(conn_mutex_);
  return has_row(conn_, "SELECT 1 FROM chat_outbox_initialized WHERE doc_id=?1", doc_id);
}

// Seeds the outbox once per marker. Marker and updates share a transaction, so a crash cannot
// leave a document marked as seeded with its updates missing.
StoreResult<void> DocsStore::init_outbox(std::string_view doc_id,
                                         const std::vector<Bytes>& updates) {
  return durable<void>([&] {
    return in_transaction(conn_, [&]() -> StoreResult<void> {
      auto marked = execute(
          conn_, "INSERT OR IGNORE INTO chat_outbox_initialized(doc_id) VALUES (?1)", doc_id);
      if (!marked) return marked;
      // No change means the marker was already there. With three updates, a first call sees one
      // change and inserts three rows; a second call sees 0 and inserts nothing, so the updates
      // are not queued twice.
      if (conn_.changes() == 0) return {};
      for (const auto& update : updates) {
        std::string batch_id = new_batch_id();
        auto inserted =
            execute(conn_, "INSERT INTO chat_outbox(doc_id,batch_id,bytes) VALUES (?1,?2,?3)",
                    doc_id, std::string_view(batch_id), ByteView(update));
        if (!inserted) return inserted;
      }
      return StoreResult<void>{};
    });
  });
}

// ---- Durable sync jobs ----

StoreResult<void> DocsStore::enqueue_job(std::string_view doc_id, std::string_view kind) {
  return durable<void>([&] {
    return in_transaction(conn_, [&]() -> StoreResult<void> {
      if (auto r = execute(conn_, "UPDATE sync_job_clock SET value=value+1 WHERE id=1"); !r) {
        return r;
      }
      return execute(conn_,
                     "INSERT INTO chat_sync_jobs(doc_id,kind,version) SELECT ?1,?2,value FROM "
                     "sync_job_clock WHERE id=1\n"
                     "ON CONFLICT(doc_id,kind) DO UPDATE SET version=excluded.version,cursor=''",
                     doc_id, kind);
    });
  });
}

// A worker reads the version before it starts and hands it to complete_job at the end. An empty
// optional means that no such job is waiting.
StoreResult<std::optional<std::int64_t>> DocsStore::job_version(std::string_view doc_id,
                                                                std::string_view kind) {
  std::lock_guard lock(conn_mutex_);
  auto stmt = prepared(conn_, "SELECT version FROM chat_sync_jobs WHERE doc_id=?1 AND kind=?2",
                       doc_id, kind);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::int64_t>{};
  auto version = int_column(*stmt, 0);
  if (!version) return std::unexpected(version.error());
  return std::optional<std::int64_t>(*version);
}

// Deletes the job only at the version that was worked on. Success does not tell whether a row was
// deleted; a job enqueued again in the meantime just stays in the list.
StoreResult<void> DocsStore::complete_job(std::string_view doc_id, std::string_view kind,
                                          std::int64_t version) {
  std::lock_guard lock(conn_mutex_);
  return execute(conn_, "DELETE FROM chat_sync_jobs WHERE doc_id=?1 AND kind=?2 AND version=?3",
                 doc_id, kind, version);
}

// Pages by id and not by offset, so jobs that come or go between two calls do not shift the rest.
// With jobs a, b and c, after "a" and limit 1 gives b, and after "b" gives c. As the limit is cut
// to kMaxPage, a page shorter than asked for does not prove that the list has ended.
StoreResult<std::vector<std::string>> DocsStore::list_jobs(std::string_view kind,
                                                           std::string_view after,
                                                           std::uint64_t limit) {
  std::lock_guard lock(conn_mutex_);
  auto stmt = prepared(
      conn_,
      "SELECT doc_id FROM chat_sync_jobs WHERE kind=?1 AND doc_id>?2 ORDER BY doc_id LIMIT ?3",
      kind, after, clamp_limit(limit));
  if (!stmt) return std::unexpected(stmt.error());
  return read_ids(std::move(*stmt));
}

// UNION drops duplicates, so a document with several outbox rows and a wake job is listed once.
// Jobs of other kinds do not count. Pages work as in list_jobs.
StoreResult<std::vector<std::string>> DocsStore::docs_with_pending_sync(std::string_view after,
                                                                        std::uint64_t limit) {
  std::lock_guard lock(conn_mutex_);
  auto stmt = prepared(conn_,
                       "SELECT doc_id FROM (SELECT doc_id FROM chat_outbox\n"
                       "UNION SELECT doc_id FROM chat_sync_jobs WHERE kind='wake')\n"
                       "WHERE doc_id>?1 ORDER BY doc_id LIMIT ?2",
                       after, clamp_limit(limit));
  if (!stmt) return std::unexpected(stmt.error());
  return read_ids(std::move(*stmt));
}

// The reconcile pass is a single job row under the id '*'. Its version is what advance_reconcile
// expects back, and its cursor is the last document id of the page handled before.
StoreResult<std::optional<ReconcileState>> DocsStore::reconcile_state() {
  std::lock_guard lock(conn_mutex_);
  auto stmt = prepared(
      conn_, "SELECT version,cursor FROM chat_sync_jobs WHERE doc_id='*' AND kind='reconcile'");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<ReconcileState>{};
  auto version = int_column(*stmt, 0);
  if (!version) return std::unexpected(version.error());
  auto cursor = text_column(*stmt, 1);
  if (!cursor) return std::unexpected(cursor.error());
  return std::optional<ReconcileState>(ReconcileState{*version, std::move(*cursor)});
}

// Records one page of the pass: a wake job for each document and the new cursor, in one
// transaction, so the cursor cannot move past documents that got no job. It does not use
// in_transaction because the body has a third outcome besides success and error: false, for a pass
// that is gone or has been restarted.
StoreResult<void> DocsStore::advance_reconcile(std::int64_t expected_version,
                                               const std::vector<std::string>& page) {
  std::lock_guard lock(conn_mutex_);
  if (auto begun = conn_.exec("BEGIN DEFERRED"); !begun) return fail(begun.error());
  auto body = [&]() -> StoreResult<bool> {
    auto stmt =
        prepared(conn_, "SELECT version FROM chat_sync_jobs WHERE doc_id='*' AND kind='reconcile'");
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return false;
    auto version = int_column(*stmt, 0);
    if (!version) return std::unexpected(version.error());
    // Another version means that reconcile was enqueued again and its cursor reset. Writing this
    // page's cursor would make the new pass skip the documents before it.
    if (*version != expected_version) return false;
    // An empty page marks the end of the pass, so the reconcile job is deleted and no cursor is
    // written.
    if (page.empty()) {
      auto r = execute(conn_, "DELETE FROM chat_sync_jobs WHERE doc_id='*' AND kind='reconcile'");
      if (!r) return std::unexpected(r.error());
      return true;
    }
    // The clock goes up once for the whole page: from 8, the wake jobs of a and b both get 9. A
    // wake job in progress at version 7 becomes 9 too, so completing it with 7 leaves it queued.
    // The version of the reconcile row stays the same, so the next page passes the check above
    // with the same expected_version.
    if (auto r = execute(conn_, "UPDATE sync_job_clock SET value=value+1 WHERE id=1"); !r) {
      return std::unexpected(r.error());
    }
    for (const auto& doc_id : page) {
      auto r = execute(conn_,
                       "INSERT INTO chat_sync_jobs(doc_id,kind,version) SELECT ?1,'wake',value "
                       "FROM sync_job_clock WHERE id=1 ON CONFLICT(doc_id,kind) DO UPDATE SET "
                       "version=excluded.version",
                       std::string_view(doc_id));
      if (!r) return std::unexpected(r.error());
    }
    // The last id of the page becomes the point to go on from, so the caller must pass the ids in
    // the order in which it walks the documents.
    auto r =
        execute(conn_, "UPDATE chat_sync_jobs SET cursor=?1 WHERE doc_id='*' AND kind='reconcile'",
                std::string_view(page.back()));
    if (!r) return std::unexpected(r.error());
    return true;
  };
  auto changed = body();
  // In the false case nothing has been written yet; the rollback just ends the transaction, and
  // the stale call returns success without effect.
  if (!changed || !*changed) {
    (void)conn_.exec("ROLLBACK");
    if (!changed) return std::unexpected(changed.error());
    return {};
  }
  if (auto done = conn_.exec("COMMIT"); !done) {
    (void)conn_.exec("ROLLBACK");
    return fail(done.error());
  }
  return {};
}

// Both counts come from one statement and so describe the same moment. Jobs of every kind are
// included, the reconcile row too.
StoreResult<PendingCounts> DocsStore::pending_counts() {
  std::lock_guard lock(conn_mutex_);
  auto stmt = prepared(conn_,
                       "SELECT (SELECT count(*) FROM chat_outbox), (SELECT count(*) FROM "
                       "chat_sync_jobs)");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  auto outbox = int_column(*stmt, 0);
  if (!outbox) return std::unexpected(outbox.error());
  auto jobs = int_column(*stmt, 1);
  if (!jobs) return std::unexpected(jobs.error());
  // Checked before the casts, which would turn a negative number into a huge unsigned count.
  if (*outbox < 0 || *jobs < 0) return fail(type_error("negative count"));
  return PendingCounts{static_cast<std::uint64_t>(*outbox), static_cast<std::uint64_t>(*jobs)};
}

}  // namespace rovedizi::store

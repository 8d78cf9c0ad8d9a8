/*
 * Wraps SQLite's C handles so that scope releases them and failures come back as values. A
 * connection prepares SQL for one use or through a table of kept statements, lending a compiled
 * one out and taking it back, reset, when its holder lets go. The slot both sides share decides
 * who finalizes a statement if the connection closes first. The usual path is prepare, bind from
 * index 1, step, then read columns from index 0. Connections open without SQLite's own mutex, so
 * two threads must not use one at once.
 */
#include "util/sqlite.h"

#include <sqlite3.h>

#include <climits>
#include <functional>
#include <unordered_map>
#include <utility>

#include "util/private_files.h"

namespace rovedizi::util::sqlite {

namespace {

// The low byte of an extended code is its primary code: 517 (SQLITE_BUSY_SNAPSHOT) & 0xff is 5
// (SQLITE_BUSY). With a connection, the extended code and text describe its latest call, so this
// must run before another call replaces them.
SqliteError error_of(sqlite3* db, int code) {
  SqliteError error;
  error.code = code & 0xff;
  error.extended_code = db ? sqlite3_extended_errcode(db) : code;
  const char* text = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  error.message = text ? text : sqlite3_errstr(code);
  return error;
}

int length_of(std::size_t size) {
  // Clamps because a plain cast could turn negative, and SQLite reads a negative length as "up to
  // the terminator".
  return size > INT_MAX ? INT_MAX : static_cast<int>(size);
}

}  // namespace

bool SqliteError::is_corrupt() const {
  // Works on primary codes, so extended ones count too: 267 (SQLITE_CORRUPT_VTAB) was masked to
  // 11, SQLITE_CORRUPT.
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      kept_(std::exchange(other.kept_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The current statement must go back first; overwriting its pointers would leak it or leave
    // its slot lent.
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    kept_ = std::exchange(other.kept_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  release();
}

// Ends this object's hold in one of three ways: a kept statement returns to its connection, a
// one-off is finalized, and an orphan is finalized along with its slot. For a one-off kept_ is
// null, so the delete does nothing.
void Statement::release() {
  if (!stmt_) return;
  if (kept_ && !kept_->orphaned) {
    sqlite3_reset(stmt_);
    // A reset keeps the bound values, so they are cleared separately; the next borrower would
    // otherwise inherit them.
    sqlite3_clear_bindings(stmt_);
    kept_->lent = false;
  } else {
    sqlite3_finalize(stmt_);
    delete kept_;  // an orphan's slot, which its connection left to this statement
  }
  stmt_ = nullptr;
  kept_ = nullptr;
}

SqliteError Statement::last_error() const {
  return error_of(db_, sqlite3_errcode(db_));
}

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  // Values stay bound across a reset. SQLite refuses to bind on a statement that has been stepped
  // and not yet reset.
  if (int rc = sqlite3_bind_int64(stmt_, index, value); rc != SQLITE_OK) {
    return std::unexpected(error_of(db_, rc));
  }
  return {};
}

Result<void> Statement::bind_text(int index, std::string_view value) {
  // SQLite binds a null pointer as NULL, and a default std::string_view has one: an empty
  // view must still bind as empty TEXT, which NOT NULL and STRICT columns require.
  const char* data = value.data() ? value.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
  // away before the step.
  int rc = sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return {};
}

Result<void> Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  // A zero-length blob still binds as a BLOB (never NULL), which STRICT columns require.
  static const std::uint8_t empty = 0;
  const void* data = value.empty() ? &empty : value.data();
  if (int rc = sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT);
      rc != SQLITE_OK) {
    return std::unexpected(error_of(db_, rc));
  }
  return {};
}

Result<void> Statement::bind_blob(int index, std::string_view bytes) {
  return bind_blob(index, std::span<const std::uint8_t>(
                              reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<void> Statement::bind_null(int index) {
  if (int rc = sqlite3_bind_null(stmt_, index); rc != SQLITE_OK) {
    return std::unexpected(error_of(db_, rc));
  }
  return {};
}

// True means a row is ready to read, false that the statement has finished.
Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is taken before the reset, which is itself a call on the connection. The reset
  // leaves the statement ready to be bound and run again.
  SqliteError error = error_of(db_, rc);
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(error));
}

Result<void> Statement::run() {
  while (true) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

void Statement::reset() {
  // The return value only repeats a failure of the last step, which step has already reported.
  sqlite3_reset(stmt_);
}

void Statement::clear_bindings() {
  sqlite3_clear_bindings(stmt_);
}

ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Float;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

std::int64_t Statement::column_int64(int column) const {
  // SQLite converts as needed: NULL reads as 0, so column_type must be asked where the two differ.
  return sqlite3_column_int64(stmt_, column);
}

std::string Statement::column_text(int column) const {
  // The text is fetched before its size because the fetch may convert the value: the integer 42
  // becomes 2 bytes of text. Using the size keeps embedded zero bytes. NULL and empty text both
  // come back as an empty string.
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::vector<std::uint8_t> Statement::column_blob(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both give an
  // empty vector.
  if (!data || size <= 0) return {};
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  return std::vector<std::uint8_t>(bytes, bytes + size);
}

// ---- Database ----

Result<Database> Database::open(const std::filesystem::path& path, bool create) {
  sqlite3* db = nullptr;
  // Without the create flag a missing file is an error. SQLITE_OPEN_EXRESCODE makes calls return
  // extended codes, which is why error_of masks them.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  if (create) {
    flags |= SQLITE_OPEN_CREATE;
    // SQLite gives its journal and WAL files the database file's mode: an owner-only database
    // made here first keeps all three owner-only, whatever the umask.
    // Best effort: a file that cannot be made or narrowed here is left to SQLite's own open,
    // which reports the failure in its words.
    if (path != ":memory:" && !path.empty()) (void)util::ensure_private_file(path);
  }
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed, in
    // that order.
    SqliteError error = error_of(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  return Database(db);
}

// The statements a connection keeps prepared, by their text.
struct Database::Kept {
  // Past this many texts a statement is prepared for its one use: the kept ones are the
  // program's fixed texts, a few dozen per store.
  static constexpr std::size_t kMost = 128;
  // Being transparent, it lets a lookup by string_view go ahead without building a std::string.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  std::unordered_map<std::string, std::unique_ptr<detail::KeptSlot>, TextHash, std::equal_to<>>
      by_text;
};

Database::Database() = default;

Database::Database(sqlite3* db) : db_(db), kept_(std::make_unique<Kept>()) {}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), kept_(std::move(other.kept_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    kept_ = std::move(other.kept_);
  }
  return *this;
}

Database::~Database() {
  close();
}

// Idle kept statements are finalized here, while lent ones pass to their holders. sqlite3_close_v2
// accepts statements that are still out and frees the connection when the last is finalized, so a
// Statement may outlive its Database. A second call finds nothing left to do.
void Database::close() {
  if (kept_) {
    for (auto& [text, slot] : kept_->by_text) {
      if (slot->lent) {
        slot->orphaned = true;
        (void)slot.release();  // the Statement holding it finalizes and frees it
      } else {
        sqlite3_finalize(slot->stmt);
      }
    }
    kept_.reset();
  }
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

SqliteError Database::last_error(int code) const {
  return error_of(db_, code);
}

Result<void> Database::exec(std::string_view sql) {
  // sqlite3_exec needs a terminated string, which a view does not promise. The text may hold
  // several statements; the first failure stops the run, and the effects of earlier ones stay
  // unless a transaction is rolled back.
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

Result<sqlite3_stmt*> Database::compile(std::string_view sql, unsigned int flags) {
  sqlite3_stmt* stmt = nullptr;
  // Compiles the first statement of the text only; with no tail pointer passed, whatever follows
  // is ignored.
  const int rc = sqlite3_prepare_v3(db_, sql.data(), length_of(sql.size()), flags, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return std::unexpected(last_error(rc));
  }
  return stmt;
}

Result<Statement> Database::prepare(std::string_view sql) {
  auto stmt = compile(sql, 0);
  if (!stmt) return std::unexpected(stmt.error());
  return Statement(db_, *stmt);
}

// Looks the text up, compiles and stores it on first use, then lends it out. It falls back to a
// one-off statement when the table is full or the text is already lent, so callers see the same
// behaviour either way. The match is on exact text: a differing space makes a separate entry.
Result<Statement> Database::prepare_kept(std::string_view sql) {
  if (!kept_) return prepare(sql);
  auto& by_text = kept_->by_text;
  auto found = by_text.find(sql);
  if (found == by_text.end()) {
    if (by_text.size() >= Kept::kMost) return prepare(sql);
    // The flag tells SQLite that the statement will live long, so it avoids tying up the
    // connection's small lookaside memory.
    auto stmt = compile(sql, SQLITE_PREPARE_PERSISTENT);
    if (!stmt) return std::unexpected(stmt.error());
    // A text of no statement (empty, or only a comment) compiles to none: nothing to keep.
    if (!*stmt) return Statement(db_, nullptr);
    auto slot = std::make_unique<detail::KeptSlot>();
    slot->stmt = *stmt;
    // The slot is on the heap, so the pointer given to a Statement stays valid when the table
    // rehashes or the Database is moved.
    found = by_text.emplace(std::string(sql), std::move(slot)).first;
  }
  detail::KeptSlot& slot = *found->second;
  // This happens when a loop over one text runs the same text inside it. Sharing the statement
  // would disturb the outer loop's rows.
  if (slot.lent) return prepare(sql);
  slot.lent = true;
  return Statement(db_, slot.stmt, &slot);
}

Result<void> Database::set_busy_timeout(int milliseconds) {
  if (int rc = sqlite3_busy_timeout(db_, milliseconds); rc != SQLITE_OK) {
    return std::unexpected(last_error(rc));
  }
  return {};
}

Result<void> Database::enable_wal() {
  auto stmt = prepare("PRAGMA journal_mode=WAL");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row || stmt->column_text(0) != "wal") {
    SqliteError error;
    error.code = SQLITE_ERROR;
    error.extended_code = SQLITE_ERROR;
    error.message = "journal mode WAL was not accepted";
    return std::unexpected(std::move(error));
  }
  return {};
}

// Lets another thread stop a long query: once the flag is true, the running step fails with
// SQLITE_INTERRUPT. SQLite keeps the pointer, so the flag must outlive its use here; passing null
// removes the check.
void Database::set_stop_flag(const std::atomic<bool>* stop) {
  if (!stop) {
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    return;
  }
  // Counted in SQLite's virtual machine instructions, not in rows or calls to step, so a query
  // that yields no rows can be stopped too.
  constexpr int kStepsBetweenChecks = 1000;
  sqlite3_progress_handler(
      db_, kStepsBetweenChecks,
      [](void* flag) -> int { return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0; },
      const_cast<std::atomic<bool>*>(stop));
}

std::int64_t Database::changes() const {
  return sqlite3_changes64(db_);
}

bool Database::in_transaction() const {
  // SQLite turns autocommit off at BEGIN and on again at COMMIT or ROLLBACK, including a rollback
  // it makes itself after some errors.
  return sqlite3_get_autocommit(db_) == 0;
}

std::optional<std::string> Database::filename() const {
  const char* name = sqlite3_db_filename(db_, "main");
  // In-memory and temporary databases have an empty name, reported as no file.
  if (!name || !*name) return std::nullopt;
  return std::string(name);
}

Result<std::int64_t> query_int64(Database& db, std::string_view sql) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  // No row is an error, so it cannot be mistaken for 0; a row whose value is NULL does read as 0.
  // Rows after the first are not looked at.
  if (!*row) {
    SqliteError error;
    error.code = SQLITE_ERROR;
    error.extended_code = SQLITE_ERROR;
    error.message = "query returned no row";
    return std::unexpected(std::move(error));
  }
  return stmt->column_int64(0);
}

}  // namespace rovedizi::util::sqlite

#pragma once

// A thin RAII layer over SQLite: one owning connection, prepared statements with bound
// parameters only (no SQL is ever built from values), and the connection settings the
// engine's stores use (busy timeout, WAL). SQLite opens every file it uses with O_CLOEXEC,
// so no child process inherits a database descriptor.
//
// Thread safety: a Database and its Statements belong to one thread at a time; the owner
// guards them (the stores keep a mutex around their connection).

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace rovedizi::util::sqlite {

// An SQLite failure: the primary result code, the extended code and SQLite's own text.
struct SqliteError {
  int code = 0;
  int extended_code = 0;
  std::string message;

  // True for the codes that say the file is not a usable database.
  bool is_corrupt() const;
};

template <class T>
using Result = std::expected<T, SqliteError>;

namespace detail {
// A statement a connection keeps prepared: lent to one Statement at a time. One lent out when
// its connection closes is orphaned and goes with that Statement.
struct KeptSlot {
  sqlite3_stmt* stmt = nullptr;
  bool lent = false;
  bool orphaned = false;
};
}  // namespace detail

// The column types SQLite reports for a value.
enum class ColumnType { Integer, Float, Text, Blob, Null };

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as ?1, ?2 ... in the statement text.
  Result<void> bind_int64(int index, std::int64_t value);
  Result<void> bind_text(int index, std::string_view value);
  Result<void> bind_blob(int index, std::span<const std::uint8_t> value);
  Result<void> bind_blob(int index, std::string_view bytes);
  Result<void> bind_null(int index);

  // Runs one step: true when a row is available, false when the statement is done.
  Result<bool> step();
  // Steps until done, for statements that return no rows.
  Result<void> run();
  // Makes the statement runnable again; bindings stay unless clear_bindings is called.
  void reset();
  void clear_bindings();

  ColumnType column_type(int column) const;
  std::int64_t column_int64(int column) const;
  std::string column_text(int column) const;
  std::vector<std::uint8_t> column_blob(int column) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt, detail::KeptSlot* kept = nullptr)
      : db_(db), stmt_(stmt), kept_(kept) {}
  SqliteError last_error() const;
  // Finalizes the statement, or hands a kept one back to its connection reset.
  void release();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  detail::KeptSlot* kept_ = nullptr;  // the connection's slot of a kept statement
};

class Database {
 public:
  // Opens (and by default creates) the file read-write in SQLite's multi-thread mode.
  static Result<Database> open(const std::filesystem::path& path, bool create = true);

  Database();
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs a batch of statements separated by semicolons. Only fixed program text belongs
  // here; values always go through a prepared statement.
  Result<void> exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // The same for statements a store runs again and again: the connection keeps the statement
  // prepared and takes it back, reset and with its bindings cleared, when the Statement goes.
  // Only for the program's fixed statement texts; a text already handed out (one statement
  // read inside another of the same text) is prepared anew.
  Result<Statement> prepare_kept(std::string_view sql);
  Result<void> set_busy_timeout(int milliseconds);
  // Sets journal_mode=WAL and checks that SQLite accepted it.
  Result<void> enable_wal();

  // While set, every statement on this connection looks at `stop` every thousand virtual
  // machine steps and fails with SQLITE_INTERRUPT ("interrupted") once it reads true, so
  // another thread can end a long statement (a VACUUM) by setting the flag. nullptr removes
  // the check. The flag must outlive the setting.
  void set_stop_flag(const std::atomic<bool>* stop);

  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  bool in_transaction() const;
  // The file name of the "main" database, when there is one.
  std::optional<std::string> filename() const;

  sqlite3* handle() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

 private:
  struct Kept;
  explicit Database(sqlite3* db);
  SqliteError last_error(int code) const;
  // The statement compiled from `sql` (none for a text of no statement), with SQLite's flags.
  Result<sqlite3_stmt*> compile(std::string_view sql, unsigned int flags);
  void close();

  sqlite3* db_ = nullptr;
  std::unique_ptr<Kept> kept_;  // defined with the statements it keeps, out of this header
};

// Runs `sql` (one statement with no parameters) and reads one integer from its first row.
Result<std::int64_t> query_int64(Database& db, std::string_view sql);

}  // namespace rovedizi::util::sqlite

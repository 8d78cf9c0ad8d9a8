/*
 * Caches fetched board pages in a SQLite file: each pull request's item text is stored once per
 * account, and each query keeps its own ordered list of URLs pointing at those items. Reads join
 * the two back into a page; writes replace a page and prune old data within one transaction. Both
 * public calls lock the same mutex and share one connection, opened on first use. A database
 * failure never reaches the caller as an error: a read reports a miss and a write reports false.
 */
#include "engine/checkouts/source_control/change_request_store.h"

#include <system_error>

#include "util/private_files.h"
#include "util/time.h"

namespace rovedizi::source_control {

namespace fs = std::filesystem;
namespace sql = util::sqlite;

namespace {

// Cached data is thrown away on a schema change, not migrated. The list also names a table that
// `kCreate` does not make, so a database holding it is cleared too.
constexpr std::string_view kDrop =
    "DROP TABLE IF EXISTS change_request_pages;"
    "DROP TABLE IF EXISTS query_results;"
    "DROP TABLE IF EXISTS queries;"
    "DROP TABLE IF EXISTS pull_requests;";

// The key of `query_results` includes the position, so one URL may stand at two places of a page.
// The index serves the lookup by account and URL in the last pruning step. Every statement
// tolerates existing objects because this text runs on each opening.
constexpr std::string_view kCreate =
    "CREATE TABLE IF NOT EXISTS pull_requests ("
    " account TEXT NOT NULL, url TEXT NOT NULL, fetched_at INTEGER NOT NULL, item TEXT NOT NULL,"
    " PRIMARY KEY (account, url));"
    "CREATE TABLE IF NOT EXISTS queries ("
    " account TEXT NOT NULL, repository TEXT NOT NULL, filter TEXT NOT NULL,"
    " fetched_at INTEGER NOT NULL, next_cursor TEXT, total_count INTEGER,"
    " PRIMARY KEY (account, repository, filter));"
    "CREATE TABLE IF NOT EXISTS query_results ("
    " account TEXT NOT NULL, repository TEXT NOT NULL, filter TEXT NOT NULL,"
    " position INTEGER NOT NULL, url TEXT NOT NULL,"
    " PRIMARY KEY (account, repository, filter, position));"
    "CREATE INDEX IF NOT EXISTS query_results_by_pull_request ON query_results (account, url);";

// Prepares the file in a fixed order: directory, open, permissions, connection settings, then
// schema. Any SQL failure ends the opening and the connection is dropped with the result.
sql::Result<sql::Database> open_database(const fs::path& path) {
  std::error_code ec;
  // SQLite creates a missing file but not its directory. The error code is not examined here; if
  // the directory is absent, the open below reports it.
  if (path.has_parent_path()) util::create_private_dirs(path.parent_path(), ec);
  auto db = sql::Database::open(path);
  if (!db) return db;
  // Set before WAL is enabled, since SQLite gives its side files the main file's mode.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, ec);
  if (auto wal = db->enable_wal(); !wal) return std::unexpected(wal.error());
  // Waits up to two seconds for another connection's lock before a statement fails as busy.
  if (auto busy = db->set_busy_timeout(2000); !busy) return std::unexpected(busy.error());
  auto version = sql::query_int64(*db, "PRAGMA user_version");
  if (!version) return std::unexpected(version.error());
  // A new file has user_version 0, so it takes this branch as well; `IF EXISTS` makes the drop
  // harmless there.
  if (*version != ChangeRequestStore::kSchemaVersion) {
    if (auto dropped = db->exec(kDrop); !dropped) return std::unexpected(dropped.error());
  }
  if (auto created = db->exec(kCreate); !created) return std::unexpected(created.error());
  // Written last, so an opening that stops halfway finds the old version next time and starts
  // over. The literal must equal `kSchemaVersion`: with the constant at 4 and 3 written here,
  // every opening would drop the cache.
  if (auto set = db->exec("PRAGMA user_version = 3"); !set) return std::unexpected(set.error());
  return db;
}

// Binds the three key values as ?1, ?2, ?3.
sql::Result<void> bind_key(sql::Statement& st, std::string_view account,
                           std::string_view repository, std::string_view filter) {
  if (auto b = st.bind_text(1, account); !b) return b;
  if (auto b = st.bind_text(2, repository); !b) return b;
  return st.bind_text(3, filter);
}

// Tells three outcomes apart: an SQL error, an empty optional for a miss, and a query. A stored
// query without results is a hit with no items, not a miss.
sql::Result<std::optional<CachedQuery>> read_query(sql::Database& db, std::string_view account,
                                                   std::string_view repository,
                                                   std::string_view filter) {
  auto head = db.prepare(
      "SELECT fetched_at, next_cursor, total_count FROM queries"
      " WHERE account = ?1 AND repository = ?2 AND filter = ?3");
  if (!head) return std::unexpected(head.error());
  if (auto b = bind_key(*head, account, repository, filter); !b) return std::unexpected(b.error());
  auto row = head->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<CachedQuery>();
  using sql::ColumnType;
  // SQLite columns accept values of other types than declared, so types are checked before
  // reading. An unexpected one counts as a miss, which lets the caller fetch afresh.
  if (head->column_type(0) != ColumnType::Integer) return std::optional<CachedQuery>();
  const ColumnType cursor = head->column_type(1);
  const ColumnType total = head->column_type(2);
  if ((cursor != ColumnType::Text && cursor != ColumnType::Null) ||
      (total != ColumnType::Integer && total != ColumnType::Null)) {
    return std::optional<CachedQuery>();
  }
  CachedQuery query;
  query.fetched_at = head->column_int64(0);
  if (cursor == ColumnType::Text) query.next_cursor = head->column_text(1);
  if (total == ColumnType::Integer) query.total_count = head->column_int64(2);

  // The inner join leaves out a position whose pull request has no row; `ORDER BY` restores the
  // order in which the page was stored.
  auto items = db.prepare(
      "SELECT p.item FROM query_results r JOIN pull_requests p"
      " ON p.account = r.account AND p.url = r.url"
      " WHERE r.account = ?1 AND r.repository = ?2 AND r.filter = ?3 ORDER BY r.position");
  if (!items) return std::unexpected(items.error());
  if (auto b = bind_key(*items, account, repository, filter); !b) {
    return std::unexpected(b.error());
  }
  for (;;) {
    auto next = items->step();
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    // One unreadable item discards the whole page, so no page is returned with a silent gap.
    if (items->column_type(0) != ColumnType::Text) return std::optional<CachedQuery>();
    query.items.push_back(items->column_text(0));
  }
  return std::optional<CachedQuery>(std::move(query));
}

// Prepares, binds and runs a statement used once. An empty `bind` means the text has no
// parameters.
sql::Result<void> run_one(sql::Database& db, std::string_view text,
                          const std::function<sql::Result<void>(sql::Statement&)>& bind) {
  auto st = db.prepare(text);
  if (!st) return std::unexpected(st.error());
  if (bind) {
    if (auto b = bind(*st); !b) return b;
  }
  return st->run();
}

// Has to run inside the caller's transaction, as a failure midway leaves earlier steps to be
// rolled back. Items are written first, then the query and its positions, then the pruning.
sql::Result<void> write_page(sql::Database& db, std::string_view account,
                             std::string_view repository, std::string_view filter,
                             std::int64_t fetched_at, const std::optional<std::string>& next_cursor,
                             std::optional<std::int64_t> total_count, const PageItems& items,
                             std::int64_t now_ms) {
  // The `WHERE` keeps the newer copy of an item shared between queries: stored at 200, an item
  // arriving with 100 changes nothing, while 200 or 300 overwrites it.
  auto upsert = db.prepare(
      "INSERT INTO pull_requests (account, url, fetched_at, item) VALUES (?1, ?2, ?3, ?4)"
      " ON CONFLICT (account, url) DO UPDATE SET fetched_at = excluded.fetched_at,"
      " item = excluded.item WHERE excluded.fetched_at >= pull_requests.fetched_at");
  if (!upsert) return std::unexpected(upsert.error());
  for (const auto& [url, item] : items) {
    // A statement that has run must be reset before it can be bound again.
    upsert->reset();
    upsert->clear_bindings();
    if (auto b = upsert->bind_text(1, account); !b) return b;
    if (auto b = upsert->bind_text(2, url); !b) return b;
    if (auto b = upsert->bind_int64(3, fetched_at); !b) return b;
    if (auto b = upsert->bind_text(4, item); !b) return b;
    if (auto r = upsert->run(); !r) return r;
  }

  // Finds a row only when the stored page is strictly newer. With 200 stored, a late page from 100
  // leaves the query and its positions alone, though its items were already offered above; one
  // from 200 replaces them.
  auto newer = db.prepare(
      "SELECT fetched_at FROM queries WHERE account = ?1 AND repository = ?2 AND filter = ?3"
      " AND fetched_at > ?4");
  if (!newer) return std::unexpected(newer.error());
  if (auto b = bind_key(*newer, account, repository, filter); !b) return b;
  if (auto b = newer->bind_int64(4, fetched_at); !b) return b;
  auto found = newer->step();
  if (!found) return std::unexpected(found.error());

  auto key = [&](sql::Statement& st) { return bind_key(st, account, repository, filter); };
  if (!*found) {
    auto query = run_one(db,
                         "INSERT INTO queries (account, repository, filter, fetched_at, "
                         "next_cursor, total_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"
                         " ON CONFLICT (account, repository, filter) DO UPDATE SET"
                         " fetched_at = excluded.fetched_at, next_cursor = excluded.next_cursor,"
                         " total_count = excluded.total_count",
                         [&](sql::Statement& st) -> sql::Result<void> {
                           if (auto b = key(st); !b) return b;
                           if (auto b = st.bind_int64(4, fetched_at); !b) return b;
                           auto b = next_cursor ? st.bind_text(5, *next_cursor) : st.bind_null(5);
                           if (!b) return b;
                           return total_count ? st.bind_int64(6, *total_count) : st.bind_null(6);
                         });
    if (!query) return query;
    // Old positions go first: inserting position 0 again would break the primary key, and a page
    // of two over one of five would otherwise keep positions 2 to 4.
    auto cleared = run_one(
        db, "DELETE FROM query_results WHERE account = ?1 AND repository = ?2 AND filter = ?3",
        key);
    if (!cleared) return cleared;
    auto insert = db.prepare(
        "INSERT INTO query_results (account, repository, filter, position, url)"
        " VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!insert) return std::unexpected(insert.error());
    for (std::size_t position = 0; position < items.size(); ++position) {
      insert->reset();
      insert->clear_bindings();
      if (auto b = key(*insert); !b) return b;
      if (auto b = insert->bind_int64(4, static_cast<std::int64_t>(position)); !b) return b;
      if (auto b = insert->bind_text(5, items[position].first); !b) return b;
      if (auto r = insert->run(); !r) return r;
    }
  }

  // Measured against the current time, not this page's, so a page that is itself too old is
  // removed again right here.
  auto pruned = run_one(db, "DELETE FROM queries WHERE fetched_at < ?1", [&](sql::Statement& st) {
    return st.bind_int64(1, now_ms - ChangeRequestStore::kMaxAgeMs);
  });
  if (!pruned) return pruned;
  // Runs after the age limit and keeps the latest `kMaxQueries` across all accounts and
  // repositories.
  pruned =
      run_one(db,
              "DELETE FROM queries WHERE rowid NOT IN"
              " (SELECT rowid FROM queries ORDER BY fetched_at DESC LIMIT ?1)",
              [](sql::Statement& st) { return st.bind_int64(1, ChangeRequestStore::kMaxQueries); });
  if (!pruned) return pruned;
  // The schema has no foreign keys, so orphans are removed by hand, from the top down: positions
  // without a query now, then pull requests without a position. In the reverse order, items of
  // queries just pruned would stay behind.
  pruned = run_one(db,
                   "DELETE FROM query_results WHERE NOT EXISTS (SELECT 1 FROM queries q"
                   " WHERE q.account = query_results.account"
                   " AND q.repository = query_results.repository"
                   " AND q.filter = query_results.filter)",
                   {});
  if (!pruned) return pruned;
  // Also removes items written above for a page that was skipped as older, unless a kept query
  // lists them.
  return run_one(db,
                 "DELETE FROM pull_requests WHERE NOT EXISTS (SELECT 1 FROM query_results r"
                 " WHERE r.account = pull_requests.account AND r.url = pull_requests.url)",
                 {});
}

}  // namespace

// Opens nothing yet. An empty `now_ms` falls back to the system clock; a given one controls the
// pruning age.
ChangeRequestStore::ChangeRequestStore(fs::path path, std::function<std::int64_t()> now_ms)
    : path_(std::move(path)),
      now_ms_(now_ms ? std::move(now_ms) : std::function<std::int64_t()>(util::now_unix_ms)) {}

// The caller must hold `mutex_`. A failed opening is not remembered, so the next call tries again.
sql::Database* ChangeRequestStore::connection() {
  if (!db_) {
    auto opened = open_database(path_);
    if (!opened) return nullptr;
    db_.emplace(std::move(*opened));
  }
  return &*db_;
}

// No connection, an SQL error and a real miss all come back as nothing.
std::optional<CachedQuery> ChangeRequestStore::cached_query(std::string_view account,
                                                            std::string_view repository,
                                                            std::string_view filter) {
  std::lock_guard lock(mutex_);
  auto* db = connection();
  if (!db) return std::nullopt;
  auto read = read_query(*db, account, repository, filter);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// True means the page's transaction was committed, even if the query was skipped as older or
// pruned.
bool ChangeRequestStore::store_query(std::string_view account, std::string_view repository,
                                     std::string_view filter, std::int64_t fetched_at,
                                     const std::optional<std::string>& next_cursor,
                                     std::optional<std::int64_t> total_count,
                                     const PageItems& items) {
  std::lock_guard lock(mutex_);
  auto* db = connection();
  if (!db) return false;
  if (!db->exec("BEGIN DEFERRED")) return false;
  auto written = write_page(*db, account, repository, filter, fetched_at, next_cursor, total_count,
                            items, now_ms_());
  // A failed COMMIT falls through to the rollback like a failed write.
  if (written && db->exec("COMMIT")) return true;
  // SQLite ends the transaction by itself on some errors, hence the check. One left open would
  // make the next BEGIN on this shared connection fail.
  if (db->in_transaction()) (void)db->exec("ROLLBACK");
  return false;
}

}  // namespace rovedizi::source_control

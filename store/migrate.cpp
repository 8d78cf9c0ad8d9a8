#include "store/migrate.h"

#include <array>
#include <string_view>

#include "util/time.h"

namespace rovedizi::store {

namespace {

using util::sqlite::Database;

constexpr std::array<std::string_view, kSchemaVersion> kSteps = {
    // 1
    "CREATE TABLE snapshots (doc_id TEXT PRIMARY KEY, bytes BLOB NOT NULL, "
    "saved_at INTEGER NOT NULL) STRICT;"
    "CREATE TABLE processed_commands (command_id TEXT PRIMARY KEY, "
    "processed_at INTEGER NOT NULL) STRICT",
    // 2
    "ALTER TABLE snapshots ADD COLUMN cursor INTEGER;"
    "ALTER TABLE snapshots ADD COLUMN epoch INTEGER",
    // 3
    "CREATE TABLE chat_outbox (ordinal INTEGER PRIMARY KEY AUTOINCREMENT, "
    "doc_id TEXT NOT NULL, batch_id TEXT NOT NULL UNIQUE, bytes BLOB NOT NULL, "
    "needs_checkpoint INTEGER NOT NULL DEFAULT 0) STRICT;"
    "CREATE INDEX chat_outbox_doc ON chat_outbox(doc_id,ordinal);"
    "CREATE TABLE chat_outbox_initialized (doc_id TEXT PRIMARY KEY) STRICT",
    // 4
    "ALTER TABLE snapshots ADD COLUMN cursor_verified INTEGER NOT NULL DEFAULT 0",
    // 5
    "CREATE TABLE chat_sync_jobs (doc_id TEXT NOT NULL, kind TEXT NOT NULL, "
    "version INTEGER NOT NULL DEFAULT 1, PRIMARY KEY(doc_id, kind)) STRICT;"
    "CREATE TABLE sync_job_clock (id INTEGER PRIMARY KEY CHECK(id=1), "
    "value INTEGER NOT NULL) STRICT;"
    "INSERT INTO sync_job_clock VALUES (1,0)",
    // 6
    "ALTER TABLE chat_sync_jobs ADD COLUMN cursor TEXT NOT NULL DEFAULT ''",
    // 7
    "ALTER TABLE processed_commands ADD COLUMN status TEXT;"
    "ALTER TABLE processed_commands ADD COLUMN resolution TEXT",
};

std::expected<void, DocsStoreError> run_step(Database& db, std::int64_t version,
                                             std::string_view statements) {
  if (auto begun = db.exec("BEGIN DEFERRED"); !begun) {
    return std::unexpected(DocsStoreError::sqlite(begun.error()));
  }
  auto fail = [&db](util::sqlite::SqliteError error) {
    (void)db.exec("ROLLBACK");  // the step's error is the one that counts
    return std::unexpected(DocsStoreError::sqlite(std::move(error)));
  };
  if (auto ran = db.exec(statements); !ran) return fail(ran.error());
  auto insert = db.prepare("INSERT INTO schema_migrations (version, applied_at) VALUES (?1, ?2)");
  if (!insert) return fail(insert.error());
  if (auto b = insert->bind_int64(1, version); !b) return fail(b.error());
  if (auto b = insert->bind_int64(2, util::now_unix_ms_or_zero()); !b) return fail(b.error());
  if (auto ran = insert->run(); !ran) return fail(ran.error());
  if (auto done = db.exec("COMMIT"); !done) return fail(done.error());
  return {};
}

}  // namespace

std::expected<std::int64_t, DocsStoreError> schema_version(Database& db) {
  auto version =
      util::sqlite::query_int64(db, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
  if (!version) return std::unexpected(DocsStoreError::sqlite(version.error()));
  return *version;
}

std::expected<void, DocsStoreError> migrate(Database& db) {
  if (auto created =
          db.exec("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, "
                  "applied_at INTEGER NOT NULL) STRICT");
      !created) {
    return std::unexpected(DocsStoreError::sqlite(created.error()));
  }
  auto current = schema_version(db);
  if (!current) return std::unexpected(current.error());
  for (std::int64_t k = 1; k <= kSchemaVersion; ++k) {
    if (k <= *current) continue;
    if (auto step = run_step(db, k, kSteps[static_cast<std::size_t>(k - 1)]); !step) return step;
  }
  return {};
}

}  // namespace rovedizi::store

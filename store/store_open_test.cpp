// Opening docs.sqlite3: migration from any earlier version, newer files left alone, damaged
// files set aside, and crashes in the middle of a write.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "registry/testing/log_capture.h"
#include "store/docs_store.h"
#include "store/migrate.h"
#include "store/testing/temp_store.h"
#include "util/sqlite.h"

namespace rovedizi::store {
namespace {

namespace fs = std::filesystem;
using testing::bytes;
using util::sqlite::Database;

std::int64_t query(const fs::path& path, const std::string& sql) {
  auto db = Database::open(path, false);
  EXPECT_TRUE(db);
  auto n = util::sqlite::query_int64(*db, sql);
  EXPECT_TRUE(n) << sql << ": " << n.error().message;
  return n.value_or(-1);
}

std::string schema_text(const fs::path& path) {
  auto db = Database::open(path, false);
  auto stmt = db->prepare("SELECT group_concat(sql, ';') FROM sqlite_master ORDER BY name");
  EXPECT_TRUE(stmt && *stmt->step());
  return stmt->column_text(0);
}

TEST(StoreOpen, FreshFileMigratesToVersionSeven) {
  testing::TempDir dir;
  auto store = DocsStore::open(dir.db());
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(query(dir.db(), "SELECT COALESCE(MAX(version), 0) FROM schema_migrations"), 7);
  EXPECT_EQ(query(dir.db(), "SELECT count(*) FROM schema_migrations"), 7);
  EXPECT_EQ(query(dir.db(), "SELECT value FROM sync_job_clock WHERE id=1"), 0);
  // A new file gets large pages: a long chat's snapshot row fills few of them.
  EXPECT_EQ(query(dir.db(), "PRAGMA page_size"), 16384);
  // Every table is STRICT.
  EXPECT_EQ(query(dir.db(),
                  "SELECT count(*) FROM pragma_table_list WHERE schema='main' AND strict=0 AND "
                  "name NOT LIKE 'sqlite_%'"),
            0);
  auto mode = Database::open(dir.db());
  auto stmt = mode->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(stmt && *stmt->step());
  EXPECT_EQ(stmt->column_text(0), "wal");
  store->reset();
  // A second open runs no step.
  ASSERT_TRUE(DocsStore::open(dir.db()));
  EXPECT_EQ(query(dir.db(), "SELECT count(*) FROM schema_migrations"), 7);
}

TEST(StoreOpen, OlderFileKeepsItsRowsAndGainsTheRest) {
  testing::TempDir dir;
  {
    auto db = Database::open(dir.db());
    ASSERT_TRUE(db->exec(
        "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at INTEGER NOT "
        "NULL) STRICT;"
        "CREATE TABLE snapshots (doc_id TEXT PRIMARY KEY, bytes BLOB NOT NULL, saved_at INTEGER "
        "NOT NULL) STRICT;"
        "CREATE TABLE processed_commands (command_id TEXT PRIMARY KEY, processed_at INTEGER NOT "
        "NULL) STRICT;"
        "ALTER TABLE snapshots ADD COLUMN cursor INTEGER;"
        "ALTER TABLE snapshots ADD COLUMN epoch INTEGER;"
        "INSERT INTO schema_migrations VALUES (1, 1), (2, 2);"
        "INSERT INTO snapshots (doc_id, bytes, saved_at, cursor, epoch) VALUES ('c', x'01', 3, "
        "9, 1)"));
  }
  auto store = DocsStore::open(dir.db());
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(query(dir.db(), "SELECT MAX(version) FROM schema_migrations"), 7);
  EXPECT_EQ(*(*store)->snapshot_cursor("c"), 9);
  EXPECT_FALSE(*(*store)->cursor_verified("c"));  // rows from before version 4 read 0
  ASSERT_TRUE((*store)->enqueue_job("c", "wake"));
  // An existing file keeps its page size.
  EXPECT_EQ(query(dir.db(), "PRAGMA page_size"), 4096);
}

TEST(StoreOpen, NewerFileOpensUntouched) {
  testing::TempDir dir;
  {
    auto db = Database::open(dir.db());
    ASSERT_TRUE(db->exec(
        "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at INTEGER NOT "
        "NULL) STRICT;"
        "CREATE TABLE future (x INTEGER);"
        "INSERT INTO schema_migrations VALUES (8, 1)"));
  }
  const std::string before = schema_text(dir.db());
  auto store = DocsStore::open(dir.db());
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(schema_text(dir.db()), before);
  EXPECT_EQ(query(dir.db(), "SELECT count(*) FROM schema_migrations"), 1);
}

TEST(StoreOpen, FailingStepRollsBackAndIsRetriedNextTime) {
  testing::TempDir dir;
  {
    // Version 2 applied, but a table in the way of step 3.
    auto db = Database::open(dir.db());
    ASSERT_TRUE(db->exec(
        "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at INTEGER NOT "
        "NULL) STRICT;"
        "CREATE TABLE snapshots (doc_id TEXT PRIMARY KEY, bytes BLOB NOT NULL, saved_at INTEGER "
        "NOT NULL, cursor INTEGER, epoch INTEGER) STRICT;"
        "CREATE TABLE processed_commands (command_id TEXT PRIMARY KEY, processed_at INTEGER) "
        "STRICT;"
        "CREATE TABLE chat_outbox_initialized (doc_id TEXT PRIMARY KEY) STRICT;"
        "INSERT INTO schema_migrations VALUES (1, 1), (2, 2)"));
  }
  auto failed = DocsStore::open(dir.db());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "sqlite: table chat_outbox_initialized already exists");
  EXPECT_EQ(query(dir.db(), "SELECT MAX(version) FROM schema_migrations"), 2);
  // Step 3's first table was rolled back with it.
  EXPECT_EQ(query(dir.db(), "SELECT count(*) FROM sqlite_master WHERE name='chat_outbox'"), 0);
  {
    auto db = Database::open(dir.db());
    ASSERT_TRUE(db->exec("DROP TABLE chat_outbox_initialized"));
  }
  ASSERT_TRUE(DocsStore::open(dir.db()));
  EXPECT_EQ(query(dir.db(), "SELECT MAX(version) FROM schema_migrations"), 7);
}

// The files in the folder whose names start with "docs.sqlite3.corrupt-", companions aside.
std::vector<fs::path> set_aside_files(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("docs.sqlite3.corrupt-") && !name.ends_with("-wal") &&
        !name.ends_with("-shm")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

std::string file_content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(StoreOpen, DamagedOwnStoreIsSetAsideAndStartsEmpty) {
  testing::TempDir dir;
  const std::string junk(16384, 'j');
  { std::ofstream(dir.db(), std::ios::binary) << junk; }
  { std::ofstream(dir.path() / "unrelated.txt") << "keep me"; }
  registry::testing::LogCapture log;
  auto store = DocsStore::open_own(dir.db());
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_FALSE(*(*store)->snapshot_exists("x"));
  EXPECT_EQ(log.count("docs store: database damaged; set aside and rebuilt from its readable rows"),
            1u);

  auto aside = set_aside_files(dir.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(file_content(aside[0]), junk);
  EXPECT_TRUE(fs::exists(dir.path() / "unrelated.txt"));
}

// The numbers of the pages of `file` holding `needle`.
std::set<std::size_t> pages_holding_in(const std::string& content, std::string_view needle,
                                       std::size_t page_size) {
  std::set<std::size_t> pages;
  for (auto at = content.find(needle); at != std::string::npos; at = content.find(needle, at + 1))
    pages.insert(at / page_size);
  return pages;
}

std::set<std::size_t> pages_holding(const fs::path& file, std::string_view needle,
                                    std::size_t page_size) {
  return pages_holding_in(file_content(file), needle, page_size);
}

void overwrite_page(const fs::path& file, std::size_t page, std::size_t page_size) {
  std::mt19937 random(static_cast<unsigned>(page));
  std::string noise(page_size, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(page * page_size));
  out.write(noise.data(), static_cast<std::streamsize>(noise.size()));
}

std::string small_doc(int i) {
  return "small-" + std::to_string(1000 + i);
}
std::string small_bytes(int i) {
  return "payload-" + std::to_string(1000 + i) + std::string(150, 'p');
}
// Long enough for overflow pages of its bytes alone, before the page that ends the row.
std::string big_bytes() {
  return std::string(60000, 'B');
}

// One overwritten page found after the file opens: the file is set aside, the new store keeps
// every row on the other pages, and one warning names it.
TEST(StoreOpen, OneDamagedPageCostsOnlyTheRowsOnIt) {
  using Pages = std::set<std::size_t>;
  struct Case {
    const char* name;
    // The page to overwrite, given the file's content and its page size.
    std::function<Pages(const fs::path&, std::size_t)> page;
    bool big_lost;
  };
  const std::vector<Case> cases = {
      {"a leaf of the snapshots table",
       [](const fs::path& file, std::size_t size) {
         return pages_holding(file, small_bytes(150), size);
       },
       false},
      {"an overflow page of one snapshot",
       [](const fs::path& file, std::size_t size) {
         // A page of the big row's bytes alone, after its link to the next one.
         const std::string content = file_content(file);
         for (std::size_t page = 1; (page + 1) * size <= content.size(); ++page) {
           if (content.find_first_not_of('B', page * size + 4) >= (page + 1) * size)
             return Pages{page};
         }
         return Pages{};
       },
       true},
      {"a page of the snapshots index",
       [](const fs::path& file, std::size_t size) {
         // The index holds the id alone, the table's leaf the id and the bytes.
         Pages pages = pages_holding(file, small_doc(150), size);
         for (std::size_t leaf : pages_holding(file, small_bytes(150), size)) pages.erase(leaf);
         return pages;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    {
      auto store = DocsStore::open(dir.db()).value();
      for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(store->save_snapshot_with_cursor(small_doc(i), bytes_of(small_bytes(i)), i, 1));
      ASSERT_TRUE(store->save_snapshot("big", bytes_of(big_bytes())));
      ASSERT_TRUE(store->mark_command_processed_at("command-1", 1));
      ASSERT_TRUE(store->append_outbox("big", "batch-1", bytes_of("update")));
    }  // the last connection's close checkpoints everything into the file
    const auto page_size = static_cast<std::size_t>(query(dir.db(), "PRAGMA page_size"));
    const Pages pages = c.page(dir.db(), page_size);
    ASSERT_FALSE(pages.empty());
    const std::size_t damaged = *pages.begin();
    // Every small row on that page goes with it.
    std::set<std::string> lost;
    const std::string content = file_content(dir.db());
    for (int i = 0; i < 200; ++i) {
      if (pages_holding_in(content, small_bytes(i), page_size).contains(damaged))
        lost.insert(small_doc(i));
    }
    overwrite_page(dir.db(), damaged, page_size);
    {
      // The damage passes a plain open and fails a later read.
      auto plain = DocsStore::open(dir.db());
      ASSERT_TRUE(plain) << plain.error().message();
      bool malformed = false;
      for (int i = 0; i <= 200; ++i) {
        auto read = (*plain)->load_snapshot(i < 200 ? small_doc(i) : "big");
        const util::sqlite::SqliteError* cause = read ? nullptr : read.error().sqlite_cause();
        malformed = malformed || (cause && cause->is_corrupt());
      }
      EXPECT_TRUE(malformed);
    }

    registry::testing::LogCapture log;
    {
      auto store = DocsStore::open_own(dir.db());
      ASSERT_TRUE(store) << store.error().message();
      EXPECT_EQ(
          log.count("docs store: database damaged; set aside and rebuilt from its readable rows"),
          1u);
      ASSERT_EQ(set_aside_files(dir.path()).size(), 1u);
      for (int i = 0; i < 200; ++i) {
        auto read = (*store)->load_snapshot_with_cursor(small_doc(i));
        ASSERT_TRUE(read) << read.error().message();
        ASSERT_EQ(read->has_value(), !lost.contains(small_doc(i))) << small_doc(i);
        if (!read->has_value()) continue;
        EXPECT_EQ(text_of((*read)->bytes), small_bytes(i));
        EXPECT_EQ((*read)->cursor, i);
      }
      EXPECT_LT(lost.size(), 100u);
      auto big = (*store)->load_snapshot("big");
      ASSERT_TRUE(big) << big.error().message();
      ASSERT_EQ(big->has_value(), !c.big_lost);
      if (big->has_value()) {
        EXPECT_EQ(text_of(**big), big_bytes());
      }
      EXPECT_TRUE((*store)->command_processed("command-1").value());
      EXPECT_EQ((*store)->load_outbox("big").value(),
                (std::vector<OutboxEntry>{{"batch-1", bytes("update")}}));
    }
    // The rebuilt file is whole: the next start keeps it as it is.
    ASSERT_TRUE(DocsStore::open_own(dir.db()));
    EXPECT_EQ(log.count("docs store: database damaged"), 1u);
    EXPECT_EQ(set_aside_files(dir.path()).size(), 1u);
  }
}

// Any store but the engine's own (another workspace's file for a local import) is never
// renamed: the open fails with SQLite's error and the file stays where and as it was.
TEST(StoreOpen, DamagedOtherStoreFailsUnchangedAndStaysInPlace) {
  testing::TempDir dir;
  const std::string junk(16384, 'j');
  { std::ofstream(dir.db(), std::ios::binary) << junk; }
  registry::testing::LogCapture log;
  auto store = DocsStore::open(dir.db());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "sqlite: file is not a database");
  EXPECT_EQ(file_content(dir.db()), junk);
  EXPECT_TRUE(set_aside_files(dir.path()).empty());
  EXPECT_EQ(log.count("docs store:"), 0u);
}

// Only a damaged file is set aside: any other failure of the own store's open is returned
// unchanged and renames nothing.
TEST(StoreOpen, OwnStoreFailingOtherwiseIsNotSetAside) {
  testing::TempDir dir;
  {
    auto db = Database::open(dir.db());
    ASSERT_TRUE(db->exec(
        "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at INTEGER NOT "
        "NULL) STRICT;"
        "CREATE TABLE snapshots (x INTEGER);"));
  }
  auto store = DocsStore::open_own(dir.db());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "sqlite: table snapshots already exists");
  EXPECT_TRUE(set_aside_files(dir.path()).empty());
}

TEST(StoreOpen, UnopenablePathIsAnError) {
  testing::TempDir dir;
  auto store = DocsStore::open(dir.path() / "missing-folder" / "docs.sqlite3");
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().message().starts_with("sqlite: "));
}

// A writer killed with SIGKILL while it writes: every commit it reported survives, the
// transaction it was in the middle of leaves nothing, and the store opens and works.
TEST(StoreCrash, KilledWriterLosesNothingCommitted) {
  testing::TempDir dir;
  ASSERT_TRUE(DocsStore::open(dir.db()));

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    auto store = DocsStore::open(dir.db());
    if (!store) ::_exit(2);
    const Bytes big(64 * 1024, 0x5a);
    for (int i = 0;; ++i) {
      std::string doc = "doc" + std::to_string(i);
      if (!(*store)->save_snapshot(doc, big)) ::_exit(3);
      if (!(*store)->init_outbox(doc, {big, big, big})) ::_exit(4);
      // Report the committed index; the parent kills us at some later point.
      if (::write(pipe_fds[1], &i, sizeof i) != static_cast<ssize_t>(sizeof i)) ::_exit(5);
      if (i == 40) {
        // Hold a transaction open with an uncommitted write, then wait to be killed.
        // The transaction is large enough to spill uncommitted pages into the log.
        auto raw = Database::open(dir.db());
        if (!raw ||
            !raw->exec("PRAGMA cache_size=50; BEGIN IMMEDIATE; INSERT INTO "
                       "processed_commands (command_id, processed_at) VALUES ('uncommitted', 1);"
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
                       "WHERE i<100) INSERT INTO snapshots (doc_id, bytes, saved_at) "
                       "SELECT 'u'||i, randomblob(65536), 1 FROM n")) {
          ::_exit(6);
        }
        int marker = -1;
        (void)::write(pipe_fds[1], &marker, sizeof marker);
        ::pause();
      }
    }
  }
  ::close(pipe_fds[1]);
  int last = -1;
  int value = 0;
  while (::read(pipe_fds[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
    if (value == -1) break;
    last = value;
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(pipe_fds[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
  ASSERT_EQ(last, 40);

  auto store = DocsStore::open(dir.db());
  ASSERT_TRUE(store) << store.error().message();
  {
    auto db = Database::open(dir.db(), false);
    auto check = db->prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check && *check->step());
    EXPECT_EQ(check->column_text(0), "ok");
  }
  EXPECT_EQ(query(dir.db(), "SELECT count(*) FROM snapshots WHERE doc_id LIKE 'u%'"), 0);
  for (int i = 0; i <= last; ++i) {
    std::string doc = "doc" + std::to_string(i);
    ASSERT_TRUE(*(*store)->snapshot_exists(doc)) << doc;
    EXPECT_TRUE(*(*store)->outbox_initialized(doc)) << doc;
    EXPECT_EQ((*store)->load_outbox(doc)->size(), 3u) << doc;
  }
  EXPECT_FALSE(*(*store)->command_processed("uncommitted"));
  EXPECT_TRUE(*(*store)->mark_command_processed_at("after crash", 1));
}

}  // namespace
}  // namespace rovedizi::store

#include "util/sqlite.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <thread>

#include "util/testing/temp_dir.h"

namespace rovedizi::util::sqlite {
namespace {

namespace fs = std::filesystem;

class SqliteTest : public ::testing::Test {
 protected:
  fs::path path() const { return dir_ / "test.sqlite3"; }

  testing::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

TEST_F(SqliteTest, BoundValuesRoundTripVerbatim) {
  auto db = Database::open(path());
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE(db->exec("CREATE TABLE t (k TEXT PRIMARY KEY, b BLOB, n INTEGER) STRICT"));

  // Text that would break a statement built by concatenation is stored as plain data.
  const std::string key = "x'); DROP TABLE t; --";
  const std::string bytes("\0\x01\xff", 3);
  auto insert = db->prepare("INSERT INTO t (k, b, n) VALUES (?1, ?2, ?3)");
  ASSERT_TRUE(insert);
  ASSERT_TRUE(insert->bind_text(1, key));
  ASSERT_TRUE(insert->bind_blob(2, bytes));
  ASSERT_TRUE(insert->bind_null(3));
  ASSERT_TRUE(insert->run());
  EXPECT_EQ(db->changes(), 1);

  auto select = db->prepare("SELECT k, b, n FROM t");
  ASSERT_TRUE(select);
  auto row = select->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(select->column_text(0), key);
  auto blob = select->column_blob(1);
  EXPECT_EQ(std::string(blob.begin(), blob.end()), bytes);
  EXPECT_EQ(select->column_type(2), ColumnType::Null);
  row = select->step();
  ASSERT_TRUE(row);
  EXPECT_FALSE(*row);
}

// Empty views (a default std::string_view has a null data pointer, which SQLite would bind
// as NULL) still bind as their type, which STRICT and NOT NULL columns require.
TEST_F(SqliteTest, EmptyViewsBindAsTheirTypeNotNull) {
  struct Case {
    const char* type;
    Result<void> (*bind)(Statement&);
  };
  const Case cases[] = {
      {"blob", [](Statement& s) { return s.bind_blob(1, std::string_view{}); }},
      {"blob", [](Statement& s) { return s.bind_blob(1, std::span<const std::uint8_t>{}); }},
      {"text", [](Statement& s) { return s.bind_text(1, std::string_view{}); }},
  };
  auto db = Database::open(path());
  ASSERT_TRUE(db);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string type(c.type);
    ASSERT_TRUE(
        db->exec("DROP TABLE IF EXISTS t; CREATE TABLE t (v " + type + " NOT NULL) STRICT"));
    auto insert = db->prepare("INSERT INTO t (v) VALUES (?1)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(c.bind(*insert));
    auto ran = insert->run();
    ASSERT_TRUE(ran) << ran.error().message;
    auto empty = query_int64(*db, "SELECT typeof(v) = '" + type + "' AND length(v) = 0 FROM t");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, 1);
  }
}

// A kept statement comes back reset and unbound, so its next user neither resumes the last
// read nor inherits the last values; one read inside another of the same text is its own.
TEST_F(SqliteTest, KeptStatementsComeBackResetAndUnbound) {
  auto db = Database::open(path());
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE(db->exec("CREATE TABLE t (k TEXT, n INTEGER)"));
  constexpr std::string_view kInsert = "INSERT INTO t (k, n) VALUES (?1, ?2)";
  constexpr std::string_view kSelect = "SELECT k FROM t ORDER BY rowid";
  for (const char* key : {"a", "b"}) {
    auto insert = db->prepare_kept(kInsert);
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind_text(1, key));
    ASSERT_TRUE(insert->bind_int64(2, 7));
    ASSERT_TRUE(insert->run());
  }
  {
    auto unbound = db->prepare_kept(kInsert);  // the last values are gone: both NULL
    ASSERT_TRUE(unbound && unbound->run());
  }
  EXPECT_EQ(query_int64(*db, "SELECT count(*) FROM t WHERE k IS NULL AND n IS NULL").value(), 1);

  auto outer = db->prepare_kept(kSelect);
  ASSERT_TRUE(outer);
  ASSERT_TRUE(outer->step().value());
  EXPECT_EQ(outer->column_text(0), "a");
  {
    auto inner = db->prepare_kept(kSelect);  // the kept one is lent out: a statement of its own
    ASSERT_TRUE(inner && inner->step().value());
    EXPECT_EQ(inner->column_text(0), "a");
  }
  ASSERT_TRUE(outer->step().value());
  EXPECT_EQ(outer->column_text(0), "b");
  outer = Statement();  // handed back halfway through the rows
  auto again = db->prepare_kept(kSelect);
  ASSERT_TRUE(again && again->step().value());
  EXPECT_EQ(again->column_text(0), "a");

  auto broken = db->prepare_kept("SELECT nothing FROM nowhere");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, 1);  // SQLITE_ERROR, as prepare answers

  // A text of no statement keeps nothing, and the next kept statement is lent as usual.
  ASSERT_TRUE(db->prepare_kept("-- nothing"));
  auto count = db->prepare_kept("SELECT count(*) FROM t");
  ASSERT_TRUE(count && count->step().value());
  EXPECT_EQ(count->column_int64(0), 3);

  // A statement still held when its connection closes is finalized by its holder (the
  // sanitizers see a double free or a leak if not).
  *db = Database();
  again = Statement();
}

TEST_F(SqliteTest, StopFlagEndsARunningStatementAndCanBeRemoved) {
  auto db = Database::open(path());
  ASSERT_TRUE(db);
  const char* endless =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n) SELECT count(*) FROM n";
  std::atomic<bool> stop = false;
  db->set_stop_flag(&stop);
  std::thread setter([&] { stop = true; });
  auto ended = query_int64(*db, endless);
  setter.join();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code, 9);  // SQLITE_INTERRUPT
  EXPECT_EQ(ended.error().message, "interrupted");
  db->set_stop_flag(nullptr);
  EXPECT_EQ(*query_int64(*db,
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
                         "WHERE i<100000) SELECT count(*) FROM n"),
            100000);
}

TEST_F(SqliteTest, ErrorsCarrySqliteCodesAndText) {
  auto db = Database::open(path());
  ASSERT_TRUE(db);
  auto bad = db->prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("syntax error"), std::string::npos);

  ASSERT_TRUE(db->exec("CREATE TABLE t (n INTEGER NOT NULL) STRICT"));
  auto insert = db->prepare("INSERT INTO t (n) VALUES (?1)");
  ASSERT_TRUE(insert);
  ASSERT_TRUE(insert->bind_text(1, "not a number"));
  auto result = insert->run();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("cannot store TEXT value in INTEGER column"),
            std::string::npos);

  auto missing = Database::open(dir_ / "nope" / "x.sqlite3", false);
  EXPECT_FALSE(missing);
}

TEST_F(SqliteTest, GarbageFileIsReportedAsCorrupt) {
  {
    FILE* f = std::fopen(path().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string junk(8192, 'z');
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
  }
  auto db = Database::open(path());
  ASSERT_TRUE(db);  // SQLite reads the header lazily.
  auto result = db->exec("CREATE TABLE IF NOT EXISTS t (x INTEGER)");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_corrupt());
}

TEST_F(SqliteTest, WalAndTransactionsAndFilename) {
  auto db = Database::open(path());
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->enable_wal());
  ASSERT_TRUE(db->set_busy_timeout(5000));
  ASSERT_TRUE(db->filename());
  EXPECT_EQ(fs::path(*db->filename()).filename(), "test.sqlite3");
  EXPECT_FALSE(db->in_transaction());
  ASSERT_TRUE(db->exec("BEGIN DEFERRED"));
  EXPECT_TRUE(db->in_transaction());
  ASSERT_TRUE(db->exec("CREATE TABLE t (x INTEGER); ROLLBACK"));
  EXPECT_FALSE(db->in_transaction());
  auto count = query_int64(*db, "SELECT count(*) FROM sqlite_master WHERE name = 't'");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0);
}

TEST_F(SqliteTest, EveryDatabaseDescriptorIsCloseOnExec) {
  auto db = Database::open(path());
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->enable_wal());
  ASSERT_TRUE(db->exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1)"));

  int checked = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    fs::path target = fs::read_symlink(entry.path(), ec);
    if (ec || target.parent_path() != fs::canonical(dir_)) continue;
    int fd = std::stoi(entry.path().filename().string());
    int flags = ::fcntl(fd, F_GETFD);
    ASSERT_GE(flags, 0);
    EXPECT_TRUE(flags & FD_CLOEXEC) << target;
    ++checked;
  }
  EXPECT_GE(checked, 2);  // the database and its write-ahead log at least
}

TEST_F(SqliteTest, BusyTimeoutGivesBusyErrorFromSecondConnection) {
  auto first = Database::open(path());
  auto second = Database::open(path());
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->enable_wal());
  ASSERT_TRUE(first->exec("CREATE TABLE t (x INTEGER)"));
  ASSERT_TRUE(first->exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"));
  ASSERT_TRUE(second->set_busy_timeout(10));
  auto result = second->exec("INSERT INTO t VALUES (2)");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, 5);  // SQLITE_BUSY
  ASSERT_TRUE(first->exec("COMMIT"));
  EXPECT_TRUE(second->exec("INSERT INTO t VALUES (2)"));
}

}  // namespace
}  // namespace rovedizi::util::sqlite

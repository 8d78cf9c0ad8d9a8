// The write-ahead log check against logs SQLite wrote itself: a log that checks out loses no
// commit when SQLite reads it, and every damage that makes SQLite drop commits is found.

#include "store/damaged_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "registry/testing/log_capture.h"
#include "store/testing/temp_store.h"
#include "util/sqlite.h"

namespace rovedizi::store {
namespace {

namespace fs = std::filesystem;
using util::sqlite::Database;

std::string content_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void write_content(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A writer that keeps its log: every row is one commit, nothing is checkpointed unless asked.
class Writer {
 public:
  explicit Writer(const fs::path& file) : db_(*Database::open(file)) {
    EXPECT_TRUE(db_.enable_wal());
    EXPECT_TRUE(db_.exec("PRAGMA wal_autocheckpoint=0"));
    EXPECT_TRUE(db_.exec("CREATE TABLE t(x BLOB)"));
  }
  void add_rows(int n) {
    for (int i = 0; i < n; ++i) EXPECT_TRUE(db_.exec("INSERT INTO t VALUES(randomblob(3000))"));
  }
  void checkpoint() { EXPECT_TRUE(db_.exec("PRAGMA wal_checkpoint(PASSIVE)")); }
  // The database, its log and its wal-index as a killed writer would leave them, copied to `to`.
  void leave_at(const fs::path& to) const {
    const fs::path from = *db_.filename();
    fs::copy_file(from, to);
    fs::copy_file(from.string() + "-wal", to.string() + "-wal");
    fs::copy_file(from.string() + "-shm", to.string() + "-shm");
  }

 private:
  Database db_;
};

// The rows SQLite reads from a file and its log.
std::int64_t rows_read(const fs::path& file) {
  auto db = Database::open(file, false);
  if (!db) return -1;
  return util::sqlite::query_int64(*db, "SELECT count(*) FROM t").value_or(-1);
}

// A store of `rows` commits in `dir` as a killed writer leaves it, its log edited by `edit`.
fs::path left_with_log(const testing::TempDir& dir, int rows,
                       const std::function<void(std::string&)>& edit) {
  Writer writer(dir.path() / "live.sqlite3");
  writer.add_rows(rows);
  const fs::path left = dir.path() / "left.sqlite3";
  writer.leave_at(left);
  const fs::path log = left.string() + "-wal";
  std::string bytes = content_of(log);
  edit(bytes);
  write_content(log, bytes);
  return left;
}

constexpr std::size_t kFrame = 24 + 4096;
constexpr std::size_t kHeader = 32;

TEST(CheckLog, ALogWithFramesLeftFromAnEarlierRunChecksOut) {
  testing::TempDir dir;
  Writer writer(dir.path() / "live.sqlite3");
  writer.add_rows(20);
  writer.checkpoint();
  // The next commit starts the log again from its first frame; the older frames stay after it.
  writer.add_rows(2);
  const fs::path left = dir.path() / "left.sqlite3";
  writer.leave_at(left);
  ASSERT_GT(fs::file_size(left.string() + "-wal"), kHeader + 10 * kFrame);

  auto found = check_log(left);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_FALSE(found->damaged);
  EXPECT_GT(found->readable, 0u);
  EXPECT_LT(found->readable, 10u);
  EXPECT_EQ(rows_read(left), 22);
  EXPECT_FALSE(check_log(dir.path() / "none.sqlite3")->damaged);
}

TEST(CheckLog, EveryDamageThatCostsCommitsIsFound) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
  };
  const Case cases[] = {
      {"bytes flipped in a page", [](std::string& log) { log[kHeader + 3 * kFrame + 500] ^= 1; }},
      {"bytes flipped in a frame's commit size",
       [](std::string& log) { log[kHeader + 3 * kFrame + 6] ^= 1; }},
      {"a frame's salt changed", [](std::string& log) { log[kHeader + 3 * kFrame + 9] ^= 1; }},
      {"cut inside a frame", [](std::string& log) { log.resize(kHeader + 5 * kFrame + 100); }},
      {"cut inside the header", [](std::string& log) { log.resize(20); }},
      {"the header overwritten", [](std::string& log) { log.replace(0, 32, 32, '\x77'); }},
      {"the checksum of the header changed", [](std::string& log) { log[25] ^= 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    Writer writer(dir.path() / "live.sqlite3");
    writer.add_rows(10);
    const fs::path left = dir.path() / "left.sqlite3";
    writer.leave_at(left);
    auto clean = check_log(left);
    ASSERT_TRUE(clean);
    EXPECT_FALSE(clean->damaged);

    const fs::path log = left.string() + "-wal";
    std::string bytes = content_of(log);
    c.damage(bytes);
    write_content(log, bytes);
    auto found = check_log(left);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_TRUE(found->damaged);
    EXPECT_LT(found->readable, clean->readable);

    registry::testing::LogCapture capture;
    auto copy = keep_damaged_log(left, "test store");
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->filename().string().starts_with("left.sqlite3-wal.corrupt-"));
    EXPECT_TRUE(content_of(*copy) == bytes);
    EXPECT_EQ(capture.count("test store: write-ahead log damaged; a copy kept"), 1u);
    // SQLite reads fewer rows than were committed: the damage costs commits.
    EXPECT_LT(rows_read(left), 10);
  }
}

// A write cut by a full disk or a kill ends the log inside a frame, or with frames of the
// current run that fail, after the last commit: SQLite reads every commit, nothing is set aside.
TEST(CheckLog, ATornTailAfterTheLastCommitIsNoDamage) {
  // The last frame of the clean log, its commit mark cleared: a frame of the unfinished write.
  auto unfinished = [](const std::string& log) {
    std::string frame = log.substr(log.size() - kFrame);
    frame.replace(4, 4, 4, '\0');
    return frame;
  };
  struct Case {
    const char* name;
    std::function<void(std::string&)> tear;
  };
  const Case cases[] = {
      {"a frame cut short", [&](std::string& log) { log += unfinished(log).substr(0, 1000); }},
      {"only the frame's header written",
       [&](std::string& log) { log += unfinished(log).substr(0, 24); }},
      {"a whole frame whose page was not all written",
       [&](std::string& log) {
         std::string frame = unfinished(log);
         frame.replace(24 + 2048, 2048, 2048, '\0');
         log += frame;
       }},
      {"a frame that fails and one cut short",
       [&](std::string& log) {
         const std::string frame = unfinished(log);
         log += frame + frame.substr(0, 500);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path left = left_with_log(dir, 10, c.tear);
    auto found = check_log(left);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_FALSE(found->damaged);
    registry::testing::LogCapture capture;
    EXPECT_FALSE(keep_damaged_log(left, "test store"));
    EXPECT_EQ(capture.count("write-ahead log damaged"), 0u);
    EXPECT_EQ(rows_read(left), 10);
  }
}

// Without the wal-index a log cut inside a frame cannot be told from a write that stopped there,
// and is taken for one; with it, the cut is found.
TEST(CheckLog, ACutIsFoundByTheWalIndexTheWriterLeft) {
  testing::TempDir dir;
  const fs::path left =
      left_with_log(dir, 10, [](std::string& log) { log.resize(kHeader + 5 * kFrame + 100); });
  auto with_index = check_log(left);
  ASSERT_TRUE(with_index);
  EXPECT_TRUE(with_index->damaged);

  // An index of another run of the log says nothing of this one.
  std::string index = content_of(left.string() + "-shm");
  index[32] ^= 1;
  index[48 + 32] ^= 1;
  write_content(left.string() + "-shm", index);
  EXPECT_FALSE(check_log(left)->damaged);
  fs::remove(left.string() + "-shm");
  EXPECT_FALSE(check_log(left)->damaged);
}

}  // namespace
}  // namespace rovedizi::store

/*
 * Drives the pull-request page store against a real SQLite file in a temporary directory. The
 * fixture supplies the clock, so the tests move time by changing one value. Pages go in through
 * the store, then come back either through its own reads or through a second connection that
 * counts rows, alters values or plants an old schema. Together the cases pin down file creation,
 * schema replacement, page order, replacement by fetch time, pruning and recovery from a failed
 * open.
 */
#include "engine/checkouts/source_control/change_request_store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "store/testing/temp_store.h"

namespace rovedizi::source_control {
namespace {

namespace fs = std::filesystem;
namespace sql = util::sqlite;
using store::testing::TempDir;

// A fixed instant for page times and the starting clock, so the age arithmetic gives the same
// result on every run.
constexpr std::int64_t kNow = 1'760'000'000'000;

class ChangeRequestStoreTest : public ::testing::Test {
 protected:
  // The fixture does not create the "data" folder, so the first call on a store has to make it as
  // well as the file.
  fs::path file() const { return dir_.path() / "data" / "pull-requests.sqlite3"; }
  // The lambda keeps `this`, so the store must not outlive the fixture, and a later change of now_
  // reaches a store that already exists. The store holds a mutex and cannot be moved; returning it
  // works because the temporary is built directly in the caller's variable.
  ChangeRequestStore make() {
    return ChangeRequestStore(file(), [this] { return now_.load(); });
  }
  // Counts through a separate connection, so it sees committed rows and not the store's own view.
  // The table name is pasted into the SQL: pass plain identifiers.
  std::int64_t count(const std::string& table) {
    auto db = sql::Database::open(file()).value();
    return sql::query_int64(db, "SELECT count(*) FROM " + table).value();
  }
  static PageItems page(std::initializer_list<std::string> names, const std::string& tag = "") {
    PageItems items;
    for (const auto& name : names) {
      items.emplace_back("https://x/pr/" + name, "{\"n\":\"" + name + tag + "\"}");
    }
    return items;
  }
  static std::vector<std::string> texts(const PageItems& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.second);
    return out;
  }
  TempDir dir_;
  std::atomic<std::int64_t> now_{kNow};
};

TEST_F(ChangeRequestStoreTest, FirstUseCreatesAnOwnerOnlyFileOfTheCurrentSchema) {
  auto store = make();
  // A read on a missing file gives nothing, yet must still create the file that the next lines
  // inspect.
  EXPECT_FALSE(store.cached_query("me", "o/r", "authored"));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto db = sql::Database::open(file()).value();
  EXPECT_EQ(sql::query_int64(db, "PRAGMA user_version").value(), 3);
  EXPECT_EQ(sql::query_int64(db,
                             "SELECT count(*) FROM sqlite_master WHERE name IN ('pull_requests',"
                             "'queries','query_results','query_results_by_pull_request')")
                .value(),
            4);
}

TEST_F(ChangeRequestStoreTest, OtherSchemaVersionsAreEmptiedAndTheCurrentOneIsKept) {
  // SQLite reports version 0 for a file that never set one; 2 stands for an older schema. The
  // planted queries row has the very key read below, so it would surface if the old tables were
  // kept.
  for (int version : {0, 2}) {
    fs::create_directories(file().parent_path());
    {
      auto db = sql::Database::open(file()).value();
      ASSERT_TRUE(db.exec(
          "CREATE TABLE change_request_pages (k TEXT); INSERT INTO change_request_pages VALUES "
          "('old'); CREATE TABLE queries (account TEXT, repository TEXT, filter TEXT, "
          "fetched_at INTEGER, next_cursor TEXT, total_count INTEGER); INSERT INTO queries "
          "VALUES ('me','o/r','all',1,NULL,NULL); PRAGMA user_version = " +
          std::to_string(version)));
    }
    {
      auto store = make();
      EXPECT_FALSE(store.cached_query("me", "o/r", "all")) << version;
      ASSERT_TRUE(store.store_query("me", "o/r", "all", kNow, std::nullopt, 1, page({"1"})));
    }
    auto db = sql::Database::open(file()).value();
    EXPECT_EQ(sql::query_int64(
                  db, "SELECT count(*) FROM sqlite_master WHERE name = 'change_request_pages'")
                  .value(),
              0);
    // Lets go of this connection before a second store opens the file, which now carries the
    // current version and must keep its page.
    db = sql::Database();
    auto reopened = make();
    auto kept = reopened.cached_query("me", "o/r", "all");
    ASSERT_TRUE(kept) << version;
    EXPECT_EQ(kept->items, texts(page({"1"})));
    fs::remove_all(file().parent_path());
  }
}

TEST_F(ChangeRequestStoreTest, ReadsBackWhatWasWrittenInOrder) {
  auto store = make();
  EXPECT_FALSE(store.cached_query("me", "o/r", "authored"));
  // Names out of sorted order, so reading by URL or by text order would fail the comparison.
  const auto items = page({"3", "1", "2"});
  ASSERT_TRUE(store.store_query("me", "o/r", "authored", kNow - 5, std::string("c2"), 17, items));
  ASSERT_TRUE(
      store.store_query("me", "o/r", "all:closed", kNow, std::nullopt, std::nullopt, page({"9"})));
  auto read = store.cached_query("me", "o/r", "authored");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (CachedQuery{kNow - 5, "c2", 17, texts(items)}));
  auto other = store.cached_query("me", "o/r", "all:closed");
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, (CachedQuery{kNow, std::nullopt, std::nullopt, texts(page({"9"}))}));
  EXPECT_FALSE(store.cached_query("you", "o/r", "authored"));

  // A stored page without items is a real entry, distinct from a key that was not stored.
  ASSERT_TRUE(store.store_query("me", "o/r", "empty", kNow, std::nullopt, 0, {}));
  auto empty = store.cached_query("me", "o/r", "empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->items.empty());
}

TEST_F(ChangeRequestStoreTest, AnOlderPageNeverReplacesANewerOne) {
  auto store = make();
  const std::int64_t t = kNow - 10'000;
  ASSERT_TRUE(store.store_query("me", "o/r", "all", t + 1000, std::string("new"), 2,
                                page({"a", "b"}, "-new")));
  // The older page lists "a" (its stored copy is newer and stays) and "z" (no stored query
  // lists it, so the same write prunes it again).
  ASSERT_TRUE(
      store.store_query("me", "o/r", "all", t, std::string("old"), 9, page({"a", "z"}, "-old")));
  auto read = store.cached_query("me", "o/r", "all");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (CachedQuery{t + 1000, "new", 2, texts(page({"a", "b"}, "-new"))}));
  EXPECT_EQ(count("pull_requests"), 2);

  // Equal times replace the page.
  ASSERT_TRUE(
      store.store_query("me", "o/r", "all", t + 1000, std::nullopt, 1, page({"c"}, "-same")));
  read = store.cached_query("me", "o/r", "all");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (CachedQuery{t + 1000, std::nullopt, 1, texts(page({"c"}, "-same"))}));
  // Replacing the page took the last listing away from "a" and "b", so both rows go and "c" alone
  // remains.
  EXPECT_EQ(count("pull_requests"), 1);
}

TEST_F(ChangeRequestStoreTest, APullRequestListedTwiceIsOneRowUntilTheLastListGoes) {
  auto store = make();
  ASSERT_TRUE(store.store_query("me", "o/r", "authored", kNow, std::nullopt, 1, page({"s"})));
  ASSERT_TRUE(store.store_query("me", "o/r", "all", kNow, std::nullopt, 1, page({"s"})));
  EXPECT_EQ(count("pull_requests"), 1);
  // Emptying "authored" leaves "s" listed by "all", so its row stays. The next write replaces that
  // listing too: "s" goes as "t" arrives, and the count is again 1.
  ASSERT_TRUE(store.store_query("me", "o/r", "authored", kNow + 1, std::nullopt, 0, {}));
  EXPECT_EQ(count("pull_requests"), 1);
  ASSERT_TRUE(store.store_query("me", "o/r", "all", kNow + 1, std::nullopt, 1, page({"t"})));
  EXPECT_EQ(count("pull_requests"), 1);
  EXPECT_EQ(store.cached_query("me", "o/r", "all")->items, texts(page({"t"})));
}

TEST_F(ChangeRequestStoreTest, PruningKeepsTheNewest200QueriesOfTheLast30Days) {
  auto store = make();
  // Writes 201 queries, one millisecond apart and each with its own pull request. The last write
  // exceeds the cap by one, so o/r0, the oldest, is dropped with its item.
  for (int i = 0; i <= 200; ++i) {
    ASSERT_TRUE(store.store_query("me", "o/r" + std::to_string(i), "all", kNow - 1000 + i,
                                  std::nullopt, 1, page({std::to_string(i)})));
  }
  EXPECT_FALSE(store.cached_query("me", "o/r0", "all"));
  EXPECT_TRUE(store.cached_query("me", "o/r1", "all"));
  EXPECT_EQ(count("queries"), 200);
  EXPECT_EQ(count("pull_requests"), 200);
  EXPECT_EQ(count("query_results"), 200);

  // Queries more than 30 days old go with the next write, whatever it writes.
  now_ = kNow - 1000 + 150 + ChangeRequestStore::kMaxAgeMs;
  // The clock now stands exactly kMaxAgeMs after o/r150 was fetched, which makes o/r149 one
  // millisecond too old.
  ASSERT_TRUE(store.store_query("me", "fresh", "all", now_.load(), std::nullopt, 1, page({"f"})));
  EXPECT_FALSE(store.cached_query("me", "o/r149", "all"));
  EXPECT_TRUE(store.cached_query("me", "o/r150", "all"));  // exactly 30 days old stays
  // o/r150 to o/r200 are 51 queries, and the fresh one makes 52.
  EXPECT_EQ(count("queries"), 52);
  EXPECT_EQ(count("pull_requests"), 52);
}

// A value of another storage class than its column's (the column affinities turn numbers into
// text in next_cursor, so a blob stands for any non-text cursor) reads as no entry.
TEST_F(ChangeRequestStoreTest, AValueOfTheWrongKindReadsAsNoEntry) {
  // The updates need no WHERE clause because each round starts with a new file holding one query
  // and one item. The last one damages the item and not the query row, and must still void the
  // whole page.
  for (const char* update :
       {"UPDATE queries SET next_cursor = x'3432'", "UPDATE queries SET total_count = 'many'",
        "UPDATE queries SET fetched_at = 'soon'", "UPDATE pull_requests SET item = x'7b7d'"}) {
    auto store = make();
    ASSERT_TRUE(store.store_query("me", "o/r", "all", kNow, std::string("c"), 1, page({"1"})));
    ASSERT_TRUE(store.cached_query("me", "o/r", "all"));
    {
      // The store's connection stays open meanwhile, so the read below has to notice a change made
      // by another connection.
      auto db = sql::Database::open(file()).value();
      ASSERT_TRUE(db.exec(update));
    }
    EXPECT_FALSE(store.cached_query("me", "o/r", "all")) << update;
    fs::remove_all(file().parent_path());
  }
}

TEST_F(ChangeRequestStoreTest, AnUnusableFolderFailsQuietlyAndEveryCallTriesAgain) {
  fs::create_directories(dir_.path());
  // A plain file under the folder's name makes creating the folder fail. The temporary stream
  // closes at the end of the statement.
  std::ofstream(dir_.path() / "data") << "a file where the folder should be";
  auto store = make();
  EXPECT_FALSE(store.cached_query("me", "o/r", "all"));
  EXPECT_FALSE(store.store_query("me", "o/r", "all", kNow, std::nullopt, 1, page({"1"})));
  fs::remove(dir_.path() / "data");
  // The same store object succeeds once the obstacle is gone, so a failed open must not be
  // remembered.
  EXPECT_TRUE(store.store_query("me", "o/r", "all", kNow, std::nullopt, 1, page({"1"})));
  EXPECT_TRUE(store.cached_query("me", "o/r", "all"));
}

}  // namespace
}  // namespace rovedizi::source_control

#include "store/maintenance.h"

#include <gtest/gtest.h>

#include "registry/testing/log_capture.h"
#include "store/docs_store.h"
#include "store/testing/temp_store.h"
#include "util/sqlite.h"

namespace rovedizi::store {
namespace {

namespace fs = std::filesystem;
using util::sqlite::Database;

TEST(Vacuum, ThresholdsNeedAQuarterAnd32MiB) {
  struct Case {
    std::int64_t page_size, page_count, freelist;
    bool vacuum;
  };
  const Case cases[] = {
      {4096, 32768, 8192, true},   // a quarter exactly and 32 MiB exactly
      {4096, 40000, 9999, false},  // under a quarter
      {4096, 20000, 8000, false},  // 40 % free but 31.25 MiB
      {65536, 1000, 600, true},   {4096, 0, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(should_vacuum(c.page_size, c.page_count, c.freelist), c.vacuum)
        << c.page_size << " " << c.page_count << " " << c.freelist;
  }
}

TEST(Checkpoint, QuietOpenWithEmptyLog) {
  testing::TempDir dir;
  ASSERT_TRUE(DocsStore::open(dir.db()));
  registry::testing::LogCapture log;
  ASSERT_TRUE(DocsStore::open(dir.db()));
  EXPECT_EQ(log.count("docs store:"), 0u);
}

TEST(Checkpoint, BusyReaderIsLoggedAndOpenSucceeds) {
  testing::TempDir dir;
  auto writer = DocsStore::open(dir.db());
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->save_snapshot("a", testing::bytes("1")));
  auto reader = Database::open(dir.db());
  ASSERT_TRUE(reader->exec("BEGIN"));
  ASSERT_TRUE(util::sqlite::query_int64(*reader, "SELECT count(*) FROM snapshots"));
  ASSERT_TRUE((*writer)->save_snapshot("b", Bytes(10000, 1)));

  registry::testing::LogCapture log;
  auto second = DocsStore::open(dir.db());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(log.count("docs store: WAL checkpoint busy (another connection is active); left "
                      "for later reason=open frames="),
            1u);
  ASSERT_TRUE(reader->exec("COMMIT"));
}

TEST(Reclaim, VacuumsWhenMostPagesAreFree) {
  testing::TempDir dir;
  auto store = DocsStore::open(dir.db());
  ASSERT_TRUE(store);
  ASSERT_TRUE(testing::leave_free_pages(**store));

  registry::testing::LogCapture log;
  reclaim(*store);
  EXPECT_EQ(log.count("docs store: reclaimed free pages with VACUUM bytes_before="), 1u);
  EXPECT_EQ(log.count("reason=vacuum"), 1u);
  EXPECT_LT(fs::file_size(dir.db()), 8u << 20);
  // The store still works, with its ordinary busy timeout back.
  EXPECT_EQ(**(*store)->load_snapshot("keep"), testing::bytes("k"));

  // Nothing to reclaim the second time: no VACUUM line.
  registry::testing::LogCapture again;
  reclaim(*store);
  EXPECT_EQ(again.count("VACUUM"), 0u);
}

// A store with enough free pages for the reclaim to VACUUM.
class ReclaimJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = DocsStore::open(dir_.db());
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = *opened;
    ASSERT_TRUE(testing::leave_free_pages(*store_));
  }

  testing::TempDir dir_;
  std::shared_ptr<DocsStore> store_;
};

TEST_F(ReclaimJobTest, RunsOnThePoolAndLetsGoOfTheStore) {
  registry::testing::LogCapture log;
  auto job = ReclaimJob::start(store_);
  job.wait();
  EXPECT_TRUE(job.finished());
  EXPECT_EQ(log.count("docs store: reclaimed free pages with VACUUM bytes_before="), 1u);
  EXPECT_EQ(store_.use_count(), 1);
}

// A reclaim stopped while it waits for the connection never touches the file: no VACUUM, no
// log line, the free pages stay, and the store keeps working.
TEST_F(ReclaimJobTest, StoppedBeforeItHoldsTheConnectionDoesNothing) {
  const auto size_before = fs::file_size(dir_.db());
  registry::testing::LogCapture log;
  ReclaimJob job;
  store_->with_connection([&](Database&) {
    // The job cannot get past the connection while this holds it.
    job = ReclaimJob::start(store_);
    job.request_stop();
    return 0;
  });
  job.wait();
  EXPECT_TRUE(job.finished());
  EXPECT_EQ(log.count("docs store:"), 0u);
  EXPECT_EQ(fs::file_size(dir_.db()), size_before);
  EXPECT_EQ(store_.use_count(), 1);
  EXPECT_EQ(**store_->load_snapshot("keep"), testing::bytes("k"));
}

TEST_F(ReclaimJobTest, DroppingAJobEndsItBeforeReturning) {
  registry::testing::LogCapture log;
  for (int round = 0; round < 20; ++round) {
    { auto job = ReclaimJob::start(store_); }
    // Whether it ran, was interrupted or never started, nothing of it holds the store now.
    ASSERT_EQ(store_.use_count(), 1) << "round " << round;
  }
  EXPECT_EQ(**store_->load_snapshot("keep"), testing::bytes("k"));
  EXPECT_EQ(log.count("busy timeout not restored"), 0u);
}

}  // namespace
}  // namespace rovedizi::store

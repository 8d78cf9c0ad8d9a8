/*
 * Runs the nudge handler against a real store in a temporary directory, once with the job table in
 * place and once without it.
 */
#include "engine/core/assembly/sync_nudges.h"

#include <gtest/gtest.h>

#include "store/testing/temp_store.h"
#include "util/testing/log_capture.h"

namespace rovedizi::engine {
namespace {

TEST(SyncNudges, AStarIsAReconcileEverythingElseAWake) {
  store::testing::TempDir dir;
  auto store = *store::DocsStore::open(dir.db());
  NudgeHandler nudge(store);
  EXPECT_TRUE(nudge("*"));
  EXPECT_TRUE(nudge("x"));
  EXPECT_TRUE(*store->job_version("*", "reconcile"));
  EXPECT_FALSE(*store->job_version("*", "wake"));
  // The outer star unwraps the store's result; what remains is true when a job of that kind exists
  // for the chat.
  EXPECT_TRUE(*store->job_version("x", "wake"));
}

// A nudge whose job the store could not record is not acknowledged, and the warning names it.
TEST(SyncNudges, ANudgeTheStoreRefusesIsNotAcknowledged) {
  store::testing::TempDir dir;
  auto store = *store::DocsStore::open(dir.db());
  // Without its table the enqueue fails inside the store, which drives the handler down its false
  // path.
  ASSERT_TRUE(
      store->with_connection([](auto& db) { return db.exec("DROP TABLE chat_sync_jobs"); }));
  NudgeHandler nudge(store);
  const util::testing::LogCapture logs;
  EXPECT_FALSE(nudge("chat-7"));
  EXPECT_EQ(logs.count("nudge: durable admission failed; withholding ACK chat=chat-7 err="), 1u)
      << logs.text();
}

}  // namespace
}  // namespace rovedizi::engine

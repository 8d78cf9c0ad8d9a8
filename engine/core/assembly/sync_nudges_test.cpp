#include "engine/core/assembly/sync_nudges.h"

#include <gtest/gtest.h>

#include "store/testing/temp_store.h"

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
  EXPECT_TRUE(*store->job_version("x", "wake"));
}

}  // namespace
}  // namespace rovedizi::engine

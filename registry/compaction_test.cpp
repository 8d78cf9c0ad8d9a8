/*
 * Checks which queued writes of one row collapse into one operation and which stay apart, by
 * filling a registry's queue and looking at the batches left in it. Writes made through
 * write_field are compacted as they are queued, so each is judged against what the earlier ones
 * left and their order decides the result. Batches pushed straight onto `pending` skip that run,
 * which lets a test queue several at once or mark one as in flight; an explicit run or a later
 * write then compacts them.
 */
#include <gtest/gtest.h>

#include <functional>

#include <boost/json/string.hpp>

#include "registry/registry.h"
#include "registry/testing/fixtures.h"

namespace rovedizi::registry {
namespace {

using testing::fields;
using testing::TestRegistry;

// Operations per batch in queue order, so one comparison shows both how many batches remain and
// whether a batch holds several operations.
std::vector<std::size_t> batch_sizes(const Registry& r) {
  std::vector<std::size_t> sizes;
  for (const auto& b : r.pending) sizes.push_back(b.ops.size());
  return sizes;
}

TEST(Compaction, UpdatesOfOneChatMergeUnderNewBatchId) {
  TestRegistry t;
  write_field(t.replica, "chats", "c", OpKind::Update, fields({{"branch", "main"}}));
  // Taken as a copy before the second write, since the merge empties this batch and removes it
  // from the queue.
  std::string first_id = t.replica.pending[0].batch;
  std::uint64_t revision = t.replica.revision;
  write_field(t.replica, "chats", "c", OpKind::Update, fields({{"cwd", "/w"}}));
  ASSERT_EQ(t.replica.pending.size(), 1u);
  // queue_ops raised revision once and the merge once more.
  EXPECT_EQ(t.replica.revision, revision + 2);
  const auto& batch = t.replica.pending[0];
  // The merged operation lands in the later batch, which is given a fresh id because its content
  // changed.
  EXPECT_NE(batch.batch, first_id);
  ASSERT_EQ(batch.ops.size(), 1u);
  const RowOp& merged = batch.ops[0];
  EXPECT_EQ(merged.op, OpKind::Update);
  EXPECT_EQ(*merged.set, fields({{"branch", "main"}, {"cwd", "/w"}}));
  // The merged op keeps the first stamp and names the later field's own stamp.
  ASSERT_TRUE(merged.clocks);
  EXPECT_EQ(merged.clocks->size(), 1u);
  EXPECT_TRUE(merged.clocks->contains("cwd"));
}

TEST(Compaction, ReturnsMergeCountForThreeWrites) {
  // Three single-operation batches of one row queued at once collapse in one run.
  Registry r{"d"};
  r.wall_clock = [] { return std::int64_t{5}; };
  for (const char* f : {"a", "b", "c"}) {
    r.pending.push_back(
        PendingBatch{std::string("b-") + f,
                     {testing::op(OpKind::Update, "spaces", "s", next_hlc(r), fields({{f, 1}}))},
                     false});
  }
  // a merges into b's batch, then that result into c's, which makes two merges.
  EXPECT_EQ(compact_pending_batches(r), 2u);
  ASSERT_EQ(r.pending.size(), 1u);
  EXPECT_EQ(r.pending[0].ops[0].set->size(), 3u);
  // A run raises the revision once however many merges it made, and not at all when it made none,
  // as the second run below shows.
  EXPECT_EQ(r.revision, 1u);
  EXPECT_EQ(compact_pending_batches(r), 0u);
  EXPECT_EQ(r.revision, 1u);
}

TEST(Compaction, SessionStatusTransitionsStaySeparate) {
  TestRegistry t;
  auto update = [&](const char* status, int updated) {
    write_field(t.replica, "sessions", "s", OpKind::Update,
                fields({{"status", status}, {"updatedAt", updated}}));
  };
  // The first write has no queued predecessor and so counts as a transition. The second repeats
  // its status but may not merge into a transition, so both stay.
  update("working", 1);
  update("working", 2);
  EXPECT_EQ(batch_sizes(t.replica), (std::vector<std::size_t>{1, 1}));
  // From the third on each update merges into the one before it.
  update("working", 3);
  update("working", 4);
  EXPECT_EQ(batch_sizes(t.replica), (std::vector<std::size_t>{1, 1}));
  // The transition keeps its own value, while writes 2, 3 and 4 have become one operation holding
  // the latest.
  EXPECT_EQ(t.replica.pending[0].ops[0].set->at("updatedAt"), 1);
  EXPECT_EQ(t.replica.pending[1].ops[0].set->at("updatedAt"), 4);
  // A changed status is a transition again and starts a third batch, even though the operation
  // before it could take merges.
  update("awaitingInput", 5);
  EXPECT_EQ(batch_sizes(t.replica), (std::vector<std::size_t>{1, 1, 1}));
}

TEST(Compaction, SessionUpsertThenOtherFieldUpdates) {
  TestRegistry t;
  write_field(t.replica, "sessions", "s", OpKind::Upsert, fields({{"status", "idle"}}));
  for (int i = 1; i <= 4; ++i) {
    write_field(t.replica, "sessions", "s", OpKind::Update, fields({{"updatedAt", i}}));
  }
  // The first update differs in status (absent against present): it stays, as does the
  // second; from the third on the updates merge.
  EXPECT_EQ(batch_sizes(t.replica), (std::vector<std::size_t>{1, 1, 1}));
  // Writes 2, 3 and 4 share this operation, and the greatest stamp decides its value.
  EXPECT_EQ(t.replica.pending[2].ops[0].set->at("updatedAt"), 4);
}

TEST(Compaction, ChatRenameIsNotMergedAcrossItsSessionRow) {
  TestRegistry t;
  write_field(t.replica, "chats", "c", OpKind::Update, fields({{"title", "new"}}));
  // The session row has the chat's id and is queued between the two chat writes. A merge would
  // move the title into the later batch, behind this write, so the structural rename must keep its
  // place. "branch" alone is not structural; it is the earlier write that forbids the merge.
  write_field(t.replica, "sessions", "c", OpKind::Update, fields({{"updatedAt", 1}}));
  write_field(t.replica, "chats", "c", OpKind::Update, fields({{"branch", "b"}}));
  EXPECT_EQ(batch_sizes(t.replica), (std::vector<std::size_t>{1, 1, 1}));
}

TEST(Compaction, LeavesAloneWhatItMustNot) {
  struct Case {
    const char* name;
    std::function<void(TestRegistry&)> setup;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {"two ops in one batch",
       [](TestRegistry& t) {
         // Merging needs both batches to hold a single operation, so the pair is neither merged
         // within itself nor with the write that follows.
         queue_ops(
             t.replica,
             {testing::op(OpKind::Update, "chats", "c", next_hlc(t.replica), fields({{"a", 1}})),
              testing::op(OpKind::Update, "chats", "c", next_hlc(t.replica), fields({{"b", 1}}))});
         write_field(t.replica, "chats", "c", OpKind::Update, fields({{"d", 1}}));
       },
       {2, 1}},
      {"update after delete and delete after update",
       [](TestRegistry& t) {
         // The delete is refused as the later side of a pair and then as the earlier one, which
         // leaves all three batches.
         write_field(t.replica, "spaces", "s", OpKind::Update, fields({{"a", 1}}));
         delete_rows(t.replica, {{"spaces", "s"}});
         write_field(t.replica, "spaces", "s", OpKind::Update, fields({{"a", 2}}));
       },
       {1, 1, 1}},
      {"upsert not covering the earlier upsert",
       [](TestRegistry& t) {
         // The second upsert does not name b, so it does not cover the first.
         write_field(t.replica, "spaces", "s", OpKind::Upsert, fields({{"a", 1}, {"b", 1}}));
         write_field(t.replica, "spaces", "s", OpKind::Upsert, fields({{"a", 2}}));
       },
       {1, 1}},
      {"merged op over 16384 bytes",
       [](TestRegistry& t) {
         // Each value fits on its own, but together they make 18,000 bytes of text before keys and
         // stamps.
         write_field(t.replica, "spaces", "s", OpKind::Update,
                     fields({{"a", boost::json::string(std::string(9000, 'x'))}}));
         write_field(t.replica, "spaces", "s", OpKind::Update,
                     fields({{"b", boost::json::string(std::string(9000, 'y'))}}));
       },
       {1, 1}},
      {"last batch in flight",
       [](TestRegistry& t) {
         // The tail starts after the last batch in flight, so it is empty here, and this unsent
         // batch ahead of that one is left alone too.
         write_field(t.replica, "spaces", "s", OpKind::Update, fields({{"a", 1}}));
         t.replica.pending.push_back(PendingBatch{
             "b-f",
             {testing::op(OpKind::Update, "spaces", "s", next_hlc(t.replica), fields({{"b", 1}}))},
             true});
         EXPECT_EQ(compact_pending_batches(t.replica), 0u);
       },
       {1, 1}},
  };
  for (const auto& c : cases) {
    TestRegistry t;
    c.setup(t);
    EXPECT_EQ(batch_sizes(t.replica), c.sizes) << c.name;
  }
}

TEST(Compaction, UpsertCoveringEarlierUpsertMerges) {
  TestRegistry t;
  // The later upsert restates a with a greater stamp and adds b, so nothing of the first is lost
  // by merging.
  write_field(t.replica, "spaces", "s", OpKind::Upsert, fields({{"a", 1}}));
  write_field(t.replica, "spaces", "s", OpKind::Upsert, fields({{"a", 2}, {"b", 2}}));
  ASSERT_EQ(batch_sizes(t.replica), (std::vector<std::size_t>{1}));
  const RowOp& m = t.replica.pending[0].ops[0];
  EXPECT_EQ(m.op, OpKind::Upsert);
  EXPECT_EQ(*m.set, fields({{"a", 2}, {"b", 2}}));
  EXPECT_FALSE(m.clocks);  // both fields carry the merged stamp
}

TEST(Compaction, InFlightHeadKeepsPlaceAndId) {
  TestRegistry t;
  t.replica.pending.push_back(PendingBatch{
      "b-head",
      {testing::op(OpKind::Update, "spaces", "s", next_hlc(t.replica), fields({{"z", 1}}))},
      true});
  // The tail begins behind the head in flight, so these two merge with each other but not with it:
  // the result has a and b, not z.
  write_field(t.replica, "spaces", "s", OpKind::Update, fields({{"a", 1}}));
  write_field(t.replica, "spaces", "s", OpKind::Update, fields({{"b", 1}}));
  ASSERT_EQ(batch_sizes(t.replica), (std::vector<std::size_t>{1, 1}));
  EXPECT_EQ(t.replica.pending[0].batch, "b-head");
  EXPECT_TRUE(t.replica.pending[0].in_flight);
  EXPECT_EQ(t.replica.pending[1].ops[0].set->size(), 2u);
}

TEST(Compaction, ReadersSeeTheSameRowsAfterMerging) {
  TestRegistry merged;
  Registry plain{"d1"};
  // Both registries read the same clock, so the two sides differ only in how the writes reach the
  // row.
  plain.wall_clock = merged.replica.wall_clock;
  for (int i = 0; i < 6; ++i) {
    // n is rewritten each time while "even" and "odd" take turns, so a merge must both replace a
    // value and keep fields the later write does not name. The last values written are n = 5, odd
    // = 5 and even = 4.
    FieldMap set = fields({{"n", i}, {i % 2 ? "odd" : "even", i}});
    write_field(merged.replica, "chats", "c", i == 0 ? OpKind::Upsert : OpKind::Update, set);
    // The same writes without compaction: each op applied straight to the stored row.
    apply_op_locally(plain, testing::op(i == 0 ? OpKind::Upsert : OpKind::Update, "chats", "c",
                                        next_hlc(plain), set));
  }
  // Guards the comparison below: without at least one merge it would prove nothing about
  // compaction.
  EXPECT_LT(merged.replica.pending.size(), 6u);
  EXPECT_EQ(get_row(merged.replica, "chats", "c")->fields, get_row(plain, "chats", "c")->fields);
}

}  // namespace
}  // namespace rovedizi::registry

// The indexed compaction against the full-pass form it replaces: random mixes of queued
// writes, deletes, multi-operation batches, sends, acknowledgements and reconnects must leave
// the same queue (batches, ids, operations, order, stamps), clock and revision on both.

#include <gtest/gtest.h>

#include <boost/json/string.hpp>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "registry/exchange.h"
#include "registry/registry.h"
#include "registry/testing/fixtures.h"
#include "registry/testing/reference_compaction.h"

namespace rovedizi::registry {
namespace {

// queue_ops with the full-pass compaction in place of the indexed one.
void reference_queue_ops(Registry& r, std::vector<RowOp> ops) {
  if (ops.empty()) return;
  r.revision += 1;
  for (std::size_t start = 0; start < ops.size(); start += kMaxBatchOps) {
    std::size_t end = std::min(ops.size(), start + kMaxBatchOps);
    PendingBatch batch;
    batch.batch = "b-" + next_hlc(r);
    batch.ops.assign(ops.begin() + static_cast<std::ptrdiff_t>(start),
                     ops.begin() + static_cast<std::ptrdiff_t>(end));
    r.pending.push_back(std::move(batch));
  }
  testing::reference_compact_pending_batches(r);
}

class RandomQueue {
 public:
  explicit RandomQueue(std::uint32_t seed) : rng_(seed) {}

  template <class T>
  const T& pick(const std::vector<T>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng_)];
  }
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  boost::json::value value() {
    switch (below(8)) {
      case 0:
        return nullptr;
      case 1:
        return 1;
      case 2:
        return 1.0;
      case 3:
        return "working";
      case 4:
        return "awaitingInput";
      case 5:
        return true;
      case 6:
        return boost::json::string(below(4) == 0 ? 9000 : 3, 'v');
      default:
        return below(3);
    }
  }

  FieldMap set() {
    static const std::vector<std::string> names = {
        "status", "lastCompletedTurn", "title", "archived", "parentChatId", "cwd", "updatedAt"};
    FieldMap set;
    int count = below(4);
    for (int i = 0; i < count; ++i) set[pick(names)] = value();
    return set;
  }

  // A stamp near the clock's, sometimes older than stamps already queued.
  std::string stamp(Registry& r) {
    if (below(3) != 0) return next_hlc(r);
    return format_stamp(r.clock.last_ms - below(3), static_cast<std::uint32_t>(below(3)), "t");
  }

  RowOp op(Registry& r) {
    static const std::vector<std::string> tables = {"chats", "sessions", "spaces"};
    static const std::vector<std::string> ids = {"a", "b", "c"};
    RowOp o;
    o.kind = pick(tables);
    o.id = pick(ids);
    int kind = below(10);
    o.op = kind == 0 ? OpKind::Delete : kind < 5 ? OpKind::Upsert : OpKind::Update;
    o.hlc = stamp(r);
    if (o.op != OpKind::Delete && below(8) != 0) o.set = set();
    if (o.set && !o.set->empty() && below(4) == 0) {
      o.clocks.emplace();
      (*o.clocks)[o.set->begin()->first] = stamp(r);
    }
    return o;
  }

 private:
  std::mt19937 rng_;
};

void expect_same(const Registry& fast, const Registry& slow, std::uint32_t seed, int step) {
  ASSERT_EQ(fast.pending, slow.pending) << "seed " << seed << " step " << step;
  ASSERT_EQ(fast.clock, slow.clock) << "seed " << seed << " step " << step;
  ASSERT_EQ(fast.revision, slow.revision) << "seed " << seed << " step " << step;
}

TEST(CompactionEquivalence, IndexedRunsLeaveTheQueueTheFullPassLeaves) {
  // Steps after which the next run may start from the index, and after which it walks the
  // whole tail again: the mix must reach both.
  std::size_t kept = 0;
  std::size_t dropped = 0;
  for (std::uint32_t seed = 1; seed <= 400; ++seed) {
    RandomQueue random(seed);
    std::int64_t now = 1'000;
    Registry fast("d1");
    Registry slow("d1");
    fast.wall_clock = [&now] { return now; };
    slow.wall_clock = [&now] { return now; };

    for (int step = 0; step < 150; ++step) {
      int action = random.below(20);
      now += random.below(3) - (random.below(30) == 0 ? 5 : 0);
      // Both replicas draw the same random ops: stamps are taken from `fast` and spent on
      // `slow` too so that the clocks stay in step.
      auto draw = [&](int count) {
        std::vector<RowOp> ops;
        for (int i = 0; i < count; ++i) ops.push_back(random.op(fast));
        slow.clock = fast.clock;
        return ops;
      };
      if (action < 12) {
        auto ops = draw(1);
        queue_ops(fast, ops);
        reference_queue_ops(slow, ops);
      } else if (action < 14) {
        auto ops = draw(2 + random.below(3));
        queue_ops(fast, ops);
        reference_queue_ops(slow, ops);
      } else if (action == 14) {
        std::vector<std::pair<std::string, std::string>> rows = {{"sessions", "a"}, {"chats", "b"}};
        delete_rows(fast, rows);
        std::vector<RowOp> ops;
        std::string stamp = next_hlc(slow);
        for (const auto& [table, id] : rows) {
          ops.push_back(testing::op(OpKind::Delete, table, id, stamp));
        }
        reference_queue_ops(slow, ops);
      } else if (action == 15) {
        EXPECT_EQ(take_unsent_batches(fast), take_unsent_batches(slow));
      } else if (action == 16) {
        mark_batches_unsent(fast);
        mark_batches_unsent(slow);
      } else if (action == 17) {
        for (const auto& batch : fast.pending) {
          if (!batch.in_flight) continue;
          std::string id = batch.batch;
          ack_batch(fast, id);
          ack_batch(slow, id);
          break;
        }
      } else {
        // A run with nothing newly queued, as after a snapshot load.
        ASSERT_EQ(compact_pending_batches(fast), testing::reference_compact_pending_batches(slow))
            << "seed " << seed << " step " << step;
      }
      expect_same(fast, slow, seed, step);
      (fast.compaction.valid ? kept : dropped) += 1;
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  std::printf("index kept after %zu steps, dropped after %zu\n", kept, dropped);
  EXPECT_GT(kept, 1000u);
  EXPECT_GT(dropped, 1000u);
}

// The loads the index exists for: many rows written while nothing is sent, then one send.
TEST(CompactionEquivalence, OfflineWritesOverManyRows) {
  for (int rows : {1, 7, 300}) {
    std::int64_t now = 5;
    Registry fast("d1");
    Registry slow("d1");
    fast.wall_clock = [&now] { return now; };
    slow.wall_clock = [&now] { return now; };
    for (int i = 0; i < 900; ++i) {
      std::string table = i % 3 == 0 ? "sessions" : "chats";
      FieldMap set;
      set["updatedAt"] = i;
      if (i % 11 == 0) set["title"] = "t" + std::to_string(i);
      if (table == "sessions" && i % 17 == 0) set["status"] = i % 2 == 0 ? "working" : "idle";
      RowOp o;
      o.op = i < rows ? OpKind::Upsert : OpKind::Update;
      o.kind = table;
      o.id = "r" + std::to_string(i % rows);
      o.set = std::move(set);
      o.hlc = next_hlc(fast);
      slow.clock = fast.clock;
      queue_ops(fast, {o});
      reference_queue_ops(slow, {o});
      if (i == 450) {
        take_unsent_batches(fast);
        take_unsent_batches(slow);
      }
      ASSERT_EQ(fast.pending, slow.pending) << "rows " << rows << " write " << i;
    }
    EXPECT_EQ(fast.revision, slow.revision);
  }
}

}  // namespace
}  // namespace rovedizi::registry

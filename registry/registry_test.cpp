#include "registry/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include <boost/json/parse.hpp>

#include "registry/chats.h"
#include "registry/exchange.h"
#include "registry/testing/fixtures.h"
#include "registry/write_log.h"
#include "util/heap_arena.h"

namespace rovedizi::registry {
namespace {

using testing::fields;
using testing::op;
using testing::stamp;
using testing::TestRegistry;

RegistryRow stored_row(std::string table, std::string id, FieldMap f, std::string at) {
  RegistryRow row;
  row.kind = std::move(table);
  row.id = std::move(id);
  for (const auto& [name, value] : f) row.clocks[name] = at;
  row.fields = std::move(f);
  return row;
}

void queue_one(Registry& r, RowOp o) {
  PendingBatch batch;
  batch.batch = "b-" + o.hlc;
  batch.ops.push_back(std::move(o));
  r.pending.push_back(std::move(batch));
}

// ---- the rows arena ----

// The stored rows and the queued writes live in the rows arena, whoever made their values: a
// caller's field values are copied in.
TEST(RowsArena, StoredRowsAndQueuedWritesLiveInIt) {
  if (rows_arena() == nullptr) GTEST_SKIP() << "no arenas on this machine";
  const std::string title = "a title longer than a short string's room";
  const auto write_title = [&title](Registry& r) {
    FieldMap set;
    set.emplace("title", boost::json::string(title));
    write_field(r, "chats", "c1", OpKind::Upsert, std::move(set));
  };

  Registry applied("dev");
  applied.local_only = true;
  write_title(applied);
  const auto& row = applied.tables.at("chats").at("c1");
  EXPECT_TRUE(util::in_heap_arena(row.get()));
  EXPECT_TRUE(util::in_heap_arena(row->fields.at("title").as_string().data()));

  Registry queued("dev");
  write_title(queued);
  ASSERT_FALSE(queued.pending.empty());
  const RowOp& op = queued.pending.back().ops.back();
  EXPECT_TRUE(util::in_heap_arena(op.set->at("title").as_string().data()));
  EXPECT_TRUE(util::in_heap_arena(op.hlc.data()));
  EXPECT_EQ(get_row(queued, "chats", "c1")->fields.at("title").as_string(), title);
}

// ---- apply_op_to_row ----

TEST(ApplyOp, DeleteAgainstRowStamps) {
  RegistryRow live = stored_row("chats", "c", fields({{"title", "x"}}), stamp(10));
  struct Case {
    const char* name;
    std::string hlc;
    bool changed;
  };
  const Case cases[] = {
      {"older delete loses", stamp(9), false},
      {"equal delete loses", stamp(10), false},
      {"newer delete tombstones", stamp(11), true},
  };
  for (const auto& c : cases) {
    auto result = apply_op_to_row(live, op(OpKind::Delete, "chats", "c", c.hlc));
    ASSERT_TRUE(result.row) << c.name;
    EXPECT_EQ(result.changed, c.changed) << c.name;
    EXPECT_EQ(result.row->deleted, c.changed) << c.name;
    if (c.changed) {
      EXPECT_TRUE(result.row->fields.empty());
      EXPECT_TRUE(result.row->clocks.empty());
      EXPECT_EQ(result.row->del_hlc, c.hlc);
    }
  }
  auto absent = apply_op_to_row(std::nullopt, op(OpKind::Delete, "chats", "c", stamp(3)));
  ASSERT_TRUE(absent.row);
  EXPECT_TRUE(absent.row->deleted && absent.changed);
  EXPECT_EQ(absent.row->del_hlc, stamp(3));
}

TEST(ApplyOp, UpsertRevivesOnlyAboveTombstone) {
  RegistryRow tomb;
  tomb.kind = "chats";
  tomb.id = "c";
  tomb.seq = 4;
  tomb.deleted = true;
  tomb.del_hlc = stamp(10);

  auto equal =
      apply_op_to_row(tomb, op(OpKind::Upsert, "chats", "c", stamp(10), fields({{"a", 1}})));
  EXPECT_FALSE(equal.changed);
  EXPECT_TRUE(equal.row->deleted);

  auto newer =
      apply_op_to_row(tomb, op(OpKind::Upsert, "chats", "c", stamp(11), fields({{"a", 1}})));
  EXPECT_TRUE(newer.changed);
  EXPECT_FALSE(newer.row->deleted);
  EXPECT_EQ(newer.row->seq, 4u);
  EXPECT_EQ(newer.row->del_hlc, stamp(10));
  EXPECT_EQ(newer.row->fields, fields({{"a", 1}}));

  // An update never revives or creates.
  auto update =
      apply_op_to_row(tomb, op(OpKind::Update, "chats", "c", stamp(20), fields({{"a", 1}})));
  EXPECT_FALSE(update.changed);
  EXPECT_TRUE(update.row->deleted);
  EXPECT_FALSE(
      apply_op_to_row(std::nullopt, op(OpKind::Update, "chats", "c", stamp(20), fields({{"a", 1}})))
          .row);
  // An upsert with no set creates a row without fields.
  auto bare = apply_op_to_row(std::nullopt, op(OpKind::Upsert, "chats", "c", stamp(1)));
  ASSERT_TRUE(bare.row);
  EXPECT_TRUE(bare.changed);
  EXPECT_TRUE(bare.row->fields.empty());
}

TEST(ApplyOp, FieldStampsDecideEachField) {
  RegistryRow row = stored_row("chats", "c", fields({{"a", 1}, {"b", 1}}), stamp(10));
  // Equal stamp keeps the value already there; the per-field clock can make a field lose.
  auto result =
      apply_op_to_row(row, op(OpKind::Update, "chats", "c", stamp(10), fields({{"a", 2}})));
  EXPECT_FALSE(result.changed);
  EXPECT_EQ(result.row->fields.at("a"), 1);

  result = apply_op_to_row(row, op(OpKind::Update, "chats", "c", stamp(12),
                                   fields({{"a", 3}, {"b", 3}}), ClockMap{{"a", stamp(5)}}));
  EXPECT_TRUE(result.changed);
  EXPECT_EQ(result.row->fields.at("a"), 1);
  EXPECT_EQ(result.row->fields.at("b"), 3);
  EXPECT_EQ(result.row->clocks.at("b"), stamp(12));

  // Null clears and keeps the clock, so an older value cannot come back.
  auto cleared =
      apply_op_to_row(row, op(OpKind::Update, "chats", "c", stamp(20), fields({{"a", nullptr}})));
  EXPECT_FALSE(cleared.row->fields.contains("a"));
  EXPECT_EQ(cleared.row->clocks.at("a"), stamp(20));
  auto stale =
      apply_op_to_row(cleared.row, op(OpKind::Update, "chats", "c", stamp(15), fields({{"a", 9}})));
  EXPECT_FALSE(stale.row->fields.contains("a"));
}

// The row's fields and stamps after an op equal those of writing the op's fields one at a time
// into plain maps, for ops that add, replace, clear and lose fields anywhere among the row's.
TEST(ApplyOp, WritesAcrossTheRowMatchFieldByFieldWrites) {
  std::mt19937 random(7);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const std::vector<std::string> names = {"a", "ab", "b", "c", "ca", "d", "e", "f", "g", "h"};
  for (int round = 0; round < 300; ++round) {
    RegistryRow row;
    row.kind = "chats";
    row.id = "c";
    for (const auto& name : names) {
      if (pick(3) == 0) continue;
      row.clocks[name] = stamp(10 + pick(10));
      if (pick(4) != 0) row.fields[name] = pick(100);  // else cleared: a stamp without a value
    }
    RowOp o = op(OpKind::Update, "chats", "c", stamp(10 + pick(10)), FieldMap{});
    ClockMap op_clocks;
    for (const auto& name : names) {
      if (pick(2) == 0) continue;
      (*o.set)[name] = pick(4) == 0 ? boost::json::value(nullptr) : boost::json::value(pick(100));
      if (pick(3) == 0) op_clocks[name] = stamp(10 + pick(10));
    }
    if (!op_clocks.empty()) o.clocks = op_clocks;

    std::map<std::string, boost::json::value> want_fields(row.fields.begin(), row.fields.end());
    std::map<std::string, std::string> want_clocks;
    for (const auto& [name, at] : row.clocks) want_clocks[name] = at.str();
    bool want_changed = false;
    for (const auto& [name, value] : *o.set) {
      const std::string at = op_clocks.contains(name) ? op_clocks.at(name).str() : o.hlc;
      if (want_clocks.contains(name) && want_clocks.at(name) >= at) continue;
      if (value.is_null()) {
        want_fields.erase(name);
      } else {
        want_fields[name] = value;
      }
      want_clocks[name] = at;
      want_changed = true;
    }

    auto result = apply_op_to_row(row, o);
    ASSERT_TRUE(result.row) << round;
    EXPECT_EQ(result.changed, want_changed) << round;
    const std::map<std::string, boost::json::value> got_fields(result.row->fields.begin(),
                                                               result.row->fields.end());
    std::map<std::string, std::string> got_clocks;
    for (const auto& [name, at] : result.row->clocks) got_clocks[name] = at.str();
    EXPECT_EQ(got_fields, want_fields) << round;
    EXPECT_EQ(got_clocks, want_clocks) << round;
  }
}

// A row read from JSON whose fields are out of order holds them in name order.
TEST(RowJson, FieldsOutOfOrderAreReadInNameOrder) {
  auto row = read_row(boost::json::parse(
      R"({"kind":"chats","id":"c","seq":0,"deleted":false,"fields":{"z":1,"a":2,"m":3},)"
      R"("clocks":{"z":"3","a":"1","m":"2"}})"));
  ASSERT_TRUE(row) << row.error().message;
  std::vector<std::string> order;
  for (const auto& [name, value] : row->fields) order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "m", "z"}));
  EXPECT_EQ(row->fields.at("z"), 1);
  EXPECT_EQ(row->clocks.at("m"), "2");
}

// ---- get_row / list_rows ----

TEST(RowAccess, QueuedWritesAreLaidOverStoredRows) {
  TestRegistry t;
  Registry& r = t.replica;
  put_row(r, stored_row("chats", "stored", fields({{"title", "s"}}), stamp(10)));
  queue_one(r, op(OpKind::Upsert, "chats", "queued", stamp(11), fields({{"title", "q"}})));
  queue_one(r, op(OpKind::Update, "chats", "ghost", stamp(12), fields({{"title", "g"}})));

  EXPECT_TRUE(row_exists(r, "chats", "queued"));
  EXPECT_FALSE(row_exists(r, "chats", "ghost"));  // an update of nothing stays nothing
  queue_one(r, op(OpKind::Upsert, "chats", "ghost", stamp(13), fields({{"title", "later"}})));
  EXPECT_EQ(get_row(r, "chats", "ghost")->fields.at("title"), "later");

  // A delete older than a field stamp leaves the row readable; a newer one hides it.
  queue_one(r, op(OpKind::Delete, "chats", "stored", stamp(9)));
  EXPECT_TRUE(row_exists(r, "chats", "stored"));
  queue_one(r, op(OpKind::Delete, "chats", "stored", stamp(14)));
  EXPECT_FALSE(row_exists(r, "chats", "stored"));

  auto listed = list_rows(r, "chats");
  std::set<std::string> ids;
  for (const auto& row : listed) ids.insert(row.id);
  EXPECT_EQ(ids, (std::set<std::string>{"ghost", "queued"}));
  EXPECT_TRUE(list_rows(r, "spaces").empty());
}

TEST(RowAccess, StoredTombstoneComesBackOnlyThroughNewerUpsert) {
  for (bool newer : {false, true}) {
    TestRegistry t;
    RegistryRow tomb;
    tomb.kind = "chats";
    tomb.id = "c";
    tomb.deleted = true;
    tomb.del_hlc = stamp(10);
    put_row(t.replica, tomb);
    EXPECT_FALSE(row_exists(t.replica, "chats", "c"));
    queue_one(t.replica, op(OpKind::Upsert, "chats", "c", newer ? stamp(11) : stamp(10),
                            fields({{"title", "back"}})));
    auto row = get_row(t.replica, "chats", "c");
    EXPECT_EQ(row.has_value(), newer);
    if (row) {
      EXPECT_EQ(row->fields, fields({{"title", "back"}}));
    }
    EXPECT_EQ(list_rows(t.replica, "chats").size(), newer ? 1u : 0u);
  }
}

TEST(RowAccess, RowToJsonOrdersKeysBytewise) {
  TestRegistry t;
  write_field(t.replica, "chats", "c", OpKind::Upsert, fields({{"b", 1}}));
  write_field(t.replica, "chats", "c", OpKind::Update, fields({{"a", 2}, {"B", 3}}));
  auto object = row_to_json(get_row(t.replica, "chats", "c")->fields);
  std::vector<std::string> keys;
  for (const auto& member : object) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b"}));
}

// ---- queue_ops ----

TEST(QueueOps, BatchesHoldAtMost400) {
  TestRegistry t;
  std::vector<RowOp> ops;
  for (int i = 0; i < 401; ++i) {
    ops.push_back(op(OpKind::Upsert, "chats", "c" + std::to_string(i), next_hlc(t.replica),
                     fields({{"n", i}})));
  }
  queue_ops(t.replica, std::move(ops));
  ASSERT_EQ(t.replica.pending.size(), 2u);
  EXPECT_EQ(t.replica.pending[0].ops.size(), 400u);
  EXPECT_EQ(t.replica.pending[1].ops.size(), 1u);
  EXPECT_EQ(t.replica.pending[1].ops[0].id, "c400");
  EXPECT_NE(t.replica.pending[0].batch, t.replica.pending[1].batch);
  EXPECT_TRUE(t.replica.pending[0].batch.starts_with("b-"));
  EXPECT_EQ(t.replica.revision, 1u);

  queue_ops(t.replica, {});
  EXPECT_EQ(t.replica.pending.size(), 2u);
  EXPECT_EQ(t.replica.revision, 1u);
}

TEST(QueueOps, WriteFieldSpendsTwoStampsBatchIdGreater) {
  TestRegistry t("dev", 500);
  write_field(t.replica, "chats", "c", OpKind::Upsert, fields({{"title", "x"}}));
  ASSERT_EQ(t.replica.pending.size(), 1u);
  const auto& batch = t.replica.pending[0];
  EXPECT_EQ(batch.ops[0].hlc, "0000000000500-000000-dev");
  EXPECT_EQ(batch.batch, "b-0000000000500-000001-dev");
  EXPECT_FALSE(batch.ops[0].clocks);
}

TEST(QueueOps, DeleteRowsSharesOneStampInOneBatch) {
  TestRegistry t;
  delete_rows(t.replica, {{"chats", "a"}, {"sessions", "a"}, {"chats", "b"}});
  ASSERT_EQ(t.replica.pending.size(), 1u);
  const auto& ops = t.replica.pending[0].ops;
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[1].kind, "sessions");
  for (const auto& o : ops) {
    EXPECT_EQ(o.op, OpKind::Delete);
    EXPECT_EQ(o.hlc, ops[0].hlc);
    EXPECT_FALSE(o.set);
  }
}

TEST(QueueOps, LocalOnlyAppliesAtOnce) {
  TestRegistry t;
  t.replica.local_only = true;
  write_field(t.replica, "chats", "c", OpKind::Upsert, fields({{"title", "x"}}));
  EXPECT_TRUE(t.replica.pending.empty());
  EXPECT_TRUE(t.replica.local_writes);
  EXPECT_EQ(t.replica.revision, 1u);
  EXPECT_EQ(t.replica.tables.at("chats").at("c")->fields.at("title"), "x");
}

// ---- taking writes back ----

// Writes whose save failed are taken back: the rows read as before them, on a synced replica
// and a local-only one alike, except a row another write changed since.
TEST(UndoWrites, RowsReadAsBeforeTheWritesUnlessChangedSince) {
  for (const bool local_only : {false, true}) {
    SCOPED_TRACE(local_only ? "local only" : "synced");
    TestRegistry t;
    t.replica.local_only = local_only;
    write_field(t.replica, "chats", "kept", OpKind::Upsert, fields({{"title", "old"}}));
    write_field(t.replica, "chats", "gone", OpKind::Upsert, fields({{"title", "doomed"}}));
    write_field(t.replica, "chats", "raced", OpKind::Upsert, fields({{"title", "one"}}));
    const auto before = [&](const char* id) { return get_row(t.replica, "chats", id); };
    const auto kept = before("kept");
    const auto gone = before("gone");

    WriteUndo undo;
    begin_undo(t.replica, undo);
    write_field(t.replica, "chats", "kept", OpKind::Update,
                fields({{"title", "new"}, {"archived", true}}));
    delete_rows(t.replica, {{"chats", "gone"}});
    write_field(t.replica, "chats", "made", OpKind::Upsert, fields({{"title", "fresh"}}));
    write_field(t.replica, "chats", "raced", OpKind::Update, fields({{"title", "two"}}));
    end_undo(t.replica, undo);
    // Another caller's write after ours: it stands.
    write_field(t.replica, "chats", "raced", OpKind::Update, fields({{"title", "three"}}));

    EXPECT_EQ(undo_writes(t.replica, undo), 3u);
    EXPECT_EQ(before("kept")->fields, kept->fields);
    ASSERT_TRUE(before("gone"));
    EXPECT_EQ(before("gone")->fields, gone->fields);
    EXPECT_FALSE(before("made"));
    EXPECT_EQ(before("raced")->fields.at("title"), "three");
    // Nothing is noted once the capture ended.
    write_field(t.replica, "chats", "later", OpKind::Upsert, fields({{"title", "x"}}));
    EXPECT_FALSE(undo.before.contains({"chats", "later"}));
  }
}

// Racing writes to one row whose saves all failed, taken back in any order, leave the row as
// it was before all of them; a write that was saved stands over a refused one below it.
TEST(UndoWrites, RacingRefusalsLeaveTheRowFromBeforeAllOfThem) {
  struct Case {
    std::vector<std::size_t> order;    // the writes taken back, by the order they were written
    std::optional<std::size_t> saved;  // a write whose save succeeded: never taken back
    std::string title;
  };
  const std::vector<Case> cases = {
      {{0, 1}, std::nullopt, "t0"},
      {{1, 0}, std::nullopt, "t0"},
      {{0, 1, 2}, std::nullopt, "t0"},
      {{2, 1, 0}, std::nullopt, "t0"},
      {{1, 0, 2}, std::nullopt, "t0"},
      {{0, 2, 1}, std::nullopt, "t0"},
      {{2, 0, 1}, std::nullopt, "t0"},
      {{1, 2, 0}, std::nullopt, "t0"},
      {{0}, 1, "t2"},
      {{1}, 0, "t1"},
      {{0, 2}, 1, "t2"},
  };
  for (const bool local_only : {false, true}) {
    for (const auto& c : cases) {
      const std::size_t writes = std::max(c.order.size() + (c.saved ? 1 : 0), std::size_t{2});
      SCOPED_TRACE(::testing::Message()
                   << (local_only ? "local only" : "synced") << " case " << (&c - cases.data())
                   << " writes " << writes << " expect " << c.title);
      TestRegistry t;
      t.replica.local_only = local_only;
      write_field(t.replica, "chats", "c", OpKind::Upsert, fields({{"title", "t0"}}));
      std::vector<WriteUndo> undos(writes);
      for (std::size_t i = 0; i < writes; ++i) {
        begin_undo(t.replica, undos[i]);
        write_field(t.replica, "chats", "c", OpKind::Update,
                    fields({{"title", boost::json::value("t" + std::to_string(i + 1))}}));
        end_undo(t.replica, undos[i]);
      }
      for (std::size_t i : c.order) undo_writes(t.replica, undos[i]);
      auto row = get_row(t.replica, "chats", "c");
      ASSERT_TRUE(row);
      EXPECT_EQ(row->fields.at("title"), boost::json::value(c.title));
      if (!local_only && !c.saved) {
        // What the queue would send ends at the value from before them.
        compact_pending_batches(t.replica);
        ASSERT_FALSE(t.replica.pending.empty());
        const auto& last = t.replica.pending.back().ops.back();
        ASSERT_TRUE(last.set);
        EXPECT_EQ(last.set->at("title"), "t0");
      }
    }
  }
}

// A write whose save has not settled holds back its batches, and every batch queued after them,
// until its hold goes; what was queued before goes at once, and a merge that takes in a held
// write stays held.
TEST(SendHolds, AWriteWhoseSaveIsPendingIsNotSent) {
  TestRegistry t;
  write_field(t.replica, "chats", "a", OpKind::Upsert, fields({{"title", "before"}}));
  write_field(t.replica, "chats", "c", OpKind::Upsert, fields({{"title", "sent"}}));
  const auto hold = hold_sends(t.replica);
  write_field(t.replica, "chats", "c", OpKind::Update, fields({{"title", "pending"}}));
  write_field(t.replica, "chats", "b", OpKind::Upsert, fields({{"title", "after"}}));
  auto titles = [](const std::vector<PendingBatch>& batches) {
    std::vector<std::string> out;
    for (const auto& batch : batches) {
      for (const auto& o : batch.ops) out.emplace_back(o.set->at("title").as_string());
    }
    return out;
  };
  // "sent" and "pending" on one row merged into the held batch.
  EXPECT_EQ(titles(take_unsent_batches(t.replica)), (std::vector<std::string>{"before"}));
  EXPECT_TRUE(take_unsent_batches(t.replica).empty());
  const auto second = hold_sends(t.replica);
  release_sends(t.replica, hold);
  // The later hold holds only what came after it.
  EXPECT_EQ(titles(take_unsent_batches(t.replica)), (std::vector<std::string>{"pending", "after"}));
  write_field(t.replica, "chats", "d", OpKind::Upsert, fields({{"title", "late"}}));
  EXPECT_TRUE(take_unsent_batches(t.replica).empty());
  release_sends(t.replica, second);
  EXPECT_EQ(titles(take_unsent_batches(t.replica)), (std::vector<std::string>{"late"}));
}

// Racing writes of two rows in one batch each, each holding its batch until its save settles:
// refused ones are taken back before their hold goes, and in every order of settling, with the
// sender taking the queue after each step, no refused value is ever taken, every batch is taken
// in the end, and the rows end as before the refused writes; so too once the writes' log records
// are replayed after a restart.
TEST(SendHolds, ARefusedWritesOperationsAreNeverSent) {
  struct Step {
    std::size_t write;
    bool saved;
  };
  struct Case {
    std::vector<Step> steps;  // every write settles once, in this order
    std::string title;        // both rows' title at the end
  };
  const std::vector<Case> cases = {
      {{{0, false}, {1, false}}, "t0"},
      {{{1, false}, {0, false}}, "t0"},
      {{{0, false}, {1, false}, {2, false}}, "t0"},
      {{{2, false}, {1, false}, {0, false}}, "t0"},
      {{{1, false}, {0, false}, {2, false}}, "t0"},
      {{{0, false}, {2, false}, {1, false}}, "t0"},
      {{{2, false}, {0, false}, {1, false}}, "t0"},
      {{{1, false}, {2, false}, {0, false}}, "t0"},
      {{{0, false}, {1, true}}, "t2"},
      {{{1, true}, {0, false}}, "t2"},
      {{{1, false}, {0, true}}, "t1"},
      {{{0, true}, {1, false}}, "t1"},
      {{{0, false}, {1, true}, {2, false}}, "t2"},
      {{{2, false}, {1, true}, {0, false}}, "t2"},
      {{{1, true}, {2, false}, {0, false}}, "t2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases.data()));
    TestRegistry t;
    t.replica.log_writes = true;
    const std::vector<std::string> rows = {"c", "d"};
    for (const auto& id : rows) {
      write_field(t.replica, "chats", id, OpKind::Upsert, fields({{"title", "t0"}}));
    }
    std::set<std::string> allowed = {"t0"};
    for (const auto& step : c.steps) {
      if (step.saved) allowed.insert("t" + std::to_string(step.write + 1));
    }
    std::vector<std::string> taken;
    auto take_from = [&](Registry& replica) {
      for (const auto& batch : take_unsent_batches(replica)) {
        for (const auto& o : batch.ops) {
          if (o.set && o.set->contains("title")) taken.emplace_back(o.set->at("title").as_string());
        }
      }
    };
    auto take = [&] { take_from(t.replica); };
    take();
    std::vector<WriteUndo> undos(c.steps.size());
    std::vector<std::string> holds;
    for (std::size_t i = 0; i < undos.size(); ++i) {
      holds.push_back(hold_sends(t.replica));
      begin_undo(t.replica, undos[i]);
      std::vector<RowOp> ops;
      const boost::json::value title("t" + std::to_string(i + 1));
      for (const auto& id : rows) {
        ops.push_back(
            op(OpKind::Update, "chats", id, next_hlc(t.replica), fields({{"title", title}})));
      }
      queue_ops(t.replica, std::move(ops));
      end_undo(t.replica, undos[i]);
      take();
    }
    for (const auto& step : c.steps) {
      if (!step.saved) undo_writes(t.replica, undos[step.write]);
      release_sends(t.replica, holds[step.write]);
      take();
    }
    for (const auto& title : taken) EXPECT_TRUE(allowed.contains(title)) << title;
    for (const auto& batch : t.replica.pending) EXPECT_TRUE(batch.in_flight);
    TestRegistry restarted;
    replay_log_records(restarted.replica,
                       read_log_text(std::string(kWriteLogHeader) + t.replica.log_tail).records);
    take_from(restarted.replica);
    for (const auto& title : taken) EXPECT_TRUE(allowed.contains(title)) << title;
    for (auto* replica : {&t.replica, &restarted.replica}) {
      for (const auto& id : rows) {
        auto row = get_row(*replica, "chats", id);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->fields.at("title"), boost::json::value(c.title)) << id;
      }
    }
  }
}

// Only this device's live chats with a folder give theirs, in row order; a queued write counts.
TEST(ChatFolders, AreTheFoldersOfThisDevicesLiveChats) {
  TestRegistry t("dev");
  write_field(t.replica, "chats", "a", OpKind::Upsert,
              fields({{"deviceId", "dev"}, {"cwd", "/work/a"}}));
  write_field(t.replica, "chats", "b", OpKind::Upsert,
              fields({{"deviceId", "other"}, {"cwd", "/work/b"}}));
  write_field(t.replica, "chats", "c", OpKind::Upsert, fields({{"deviceId", "dev"}}));
  write_field(t.replica, "chats", "d", OpKind::Upsert,
              fields({{"deviceId", "dev"}, {"cwd", "/work/d"}}));
  write_field(t.replica, "chats", "e", OpKind::Upsert, fields({{"deviceId", "dev"}, {"cwd", 7}}));
  write_field(t.replica, "chats", "f", OpKind::Upsert,
              fields({{"deviceId", "dev"}, {"cwd", "/work/f"}}));
  delete_rows(t.replica, {{"chats", "d"}});
  EXPECT_EQ(chat_folders_of_device(t.replica, "dev"),
            (std::vector<std::string>{"/work/a", "/work/f"}));
}

}  // namespace
}  // namespace rovedizi::registry

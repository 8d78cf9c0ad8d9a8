/*
 * Tests the snapshot text and the exchange of batches and rows, mostly by setting up a replica by
 * hand and reading its public fields afterwards. Rows that stand for server state are stored with
 * put_row, which queues nothing, while write_field makes local writes that land in the queue.
 * Several checks rely on that difference to tell stored rows from queued ones. Log lines are
 * checked with a capture that must exist before the call that logs.
 */
#include "registry/exchange.h"

#include <gtest/gtest.h>

#include "registry/testing/fixtures.h"
#include "registry/testing/log_capture.h"

namespace rovedizi::registry {
namespace {

using testing::fields;
using testing::stamp;
using testing::TestRegistry;

// Gives every field the same stamp `at`, so a row is older or newer than another as a whole.
RegistryRow server_row(std::string table, std::string id, std::uint64_t seq, FieldMap f,
                       std::string at) {
  RegistryRow row;
  row.kind = std::move(table);
  row.id = std::move(id);
  row.seq = seq;
  for (const auto& [name, value] : f) row.clocks[name] = at;
  row.fields = std::move(f);
  return row;
}

// Every stored row by value, by table and id.
std::vector<RegistryRow> stored_rows(const Registry& registry) {
  std::vector<RegistryRow> rows;
  for (const auto& [table, stored] : registry.tables) {
    for (const auto& [id, row] : stored) rows.push_back(*row);
  }
  return rows;
}

// The row as stored, tombstone or not.
const RegistryRow& stored(const Registry& registry, const std::string& table,
                          const std::string& id) {
  // Throws when the table or row is not stored, and does not see writes that are only queued.
  return *registry.tables.at(table).at(id);
}

TEST(Snapshot, ExactTextAndRoundTrip) {
  TestRegistry t("dev", 7);
  Registry& r = t.replica;
  r.server_seq = 12;
  r.gc_floor = 3;
  RegistryRow tomb;
  tomb.kind = "chats";
  tomb.id = "gone";
  tomb.deleted = true;
  tomb.del_hlc = stamp(2);
  put_row(r, tomb);
  // The fields are given as z then a, and one value holds a slash: the text must list them sorted
  // and leave the slash unescaped.
  RegistryRow c = server_row("chats", "c", 9, fields({{"z", 1}, {"a", "x/y"}}), stamp(1));
  // A clock without a field, as a cleared field leaves behind. It has to survive the round trip,
  // or the clearing would lose its stamp.
  c.clocks["cleared"] = stamp(1);
  put_row(r, c);
  // A queued write: "spaces" shows up under `pending` in the text but not under `rows`.
  write_field(r, "spaces", "s", OpKind::Upsert, fields({{"path", "/p"}}));
  // Set so that the text can show the flag is left out, and the loaded batch can show it starts
  // unsent.
  r.pending[0].in_flight = true;

  // The clock reads last_ms 7, counter 1 because the write used two stamps at that millisecond:
  // 000000 for the operation and 000001 for the batch id.
  const std::string text = write_snapshot(r);
  EXPECT_EQ(text,
            R"({"v":1,"resyncEpoch":1,"deviceId":"dev","serverSeq":12,"gcFloor":3,)"
            R"("clock":{"last_ms":7,"counter":1},"localWrites":false,"rows":[)"
            R"({"kind":"chats","id":"c","seq":9,"deleted":false,"fields":{"a":"x/y","z":1},)"
            R"("clocks":{"a":"0000000000001-000000-t","cleared":"0000000000001-000000-t",)"
            R"("z":"0000000000001-000000-t"}},)"
            R"({"kind":"chats","id":"gone","seq":0,"deleted":true,)"
            R"("delHlc":"0000000000002-000000-t","fields":{},"clocks":{}}],)"
            R"("pending":[{"batch":"b-0000000000007-000001-dev","ops":[{"kind":"spaces",)"
            R"("id":"s","op":"upsert","set":{"path":"/p"},"hlc":"0000000000007-000000-dev"}]}]})");

  // Loaded under another device id to show that the one in the text is not taken over.
  auto loaded = load_snapshot(text, "other");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->device_id, "other");
  EXPECT_EQ(stored_rows(*loaded), stored_rows(r));
  EXPECT_EQ(loaded->server_seq, 12u);
  EXPECT_EQ(loaded->gc_floor, 3u);
  EXPECT_EQ(loaded->clock, r.clock);
  EXPECT_EQ(loaded->revision, 0u);
  ASSERT_EQ(loaded->pending.size(), 1u);
  EXPECT_FALSE(loaded->pending[0].in_flight);
  EXPECT_EQ(loaded->pending[0].ops, r.pending[0].ops);
  // Written back it is the same text but for the device id.
  Registry copy = *loaded;
  copy.device_id = "dev";
  EXPECT_EQ(write_snapshot(copy), text);
  // New stamps carry the given device id.
  EXPECT_TRUE(next_hlc(*loaded).ends_with("-other"));
}

// A source taken from the replica writes the text of the state it was taken in, whatever is
// written after the take: the rows it holds are never changed in place.
TEST(Snapshot, SourceKeepsTheStateItWasTakenIn) {
  // Run with local_only off and on, since a source copies the queue but shares the stored rows by
  // pointer.
  for (const bool local_only : {false, true}) {
    TestRegistry t("dev", 7);
    Registry& r = t.replica;
    r.local_only = local_only;
    write_field(r, "chats", "c", OpKind::Upsert, fields({{"title", "one"}}));
    put_row(r, server_row("spaces", "s", 3, fields({{"path", "/p"}}), stamp(1)));
    // Taken from the same state as the source, with no write in between, so the two texts must
    // agree.
    const std::string expected = write_snapshot(r);
    const SnapshotSource source = snapshot_source(r);

    // Three kinds of later change: a local update of a known row, a server row put over a stored
    // one, and a row that is new.
    write_field(r, "chats", "c", OpKind::Update, fields({{"title", "two"}}));
    put_row(r, server_row("spaces", "s", 4, fields({{"path", "/q"}}), stamp(2)));
    write_field(r, "chats", "d", OpKind::Upsert, fields({{"title", "new"}}));
    EXPECT_EQ(write_snapshot(source), expected) << local_only;
    // Proves the writes did change the replica; without this the check above could pass on writes
    // that had no effect.
    EXPECT_NE(write_snapshot(r), expected) << local_only;
  }
}

TEST(Snapshot, LoadErrors) {
  // The rest of a loadable snapshot after its version, so each case that uses it has just the
  // fault at its start.
  const std::string good_tail =
      R"("deviceId":"d","serverSeq":4,"gcFloor":2,"clock":{"last_ms":1,"counter":0},)"
      R"("rows":[],"pending":[]})";
  struct Case {
    const char* name;
    std::string text;
    // True only where the text reads well but its version is unknown. Every other case fails as
    // unreadable text.
    bool schema;
    std::string message_part;
  };
  // 4294967297 is 2^32 + 1: cut to 32 bits it would be 1, the version that loads. 4294967296 would
  // be cut to 0. Both must be refused with the full number in the message. The repeated key is
  // refused although both values are the same.
  const Case cases[] = {
      {"version 2", R"({"v":2,)" + good_tail, true, "schema: unknown registry snapshot version 2"},
      {"not json", "{", false, ""},
      {"missing rows",
       R"({"v":1,"deviceId":"d","serverSeq":4,"gcFloor":2,)"
       R"("clock":{"last_ms":1,"counter":0},"pending":[]})",
       false, "rows"},
      {"repeated key", R"({"v":1,"v":1,)" + good_tail, false, "v"},
      {"wrong type", R"({"v":"1",)" + good_tail, false, ""},
      // The version and the epoch are 32-bit numbers: a larger one is no version at all.
      {"version past 32 bits", R"({"v":4294967297,)" + good_tail, false, "4294967297"},
      {"epoch past 32 bits", R"({"v":1,"resyncEpoch":4294967296,)" + good_tail, false,
       "4294967296"},
      {"bad op word",
       R"({"v":1,"deviceId":"d","serverSeq":4,"gcFloor":2,)"
       R"("clock":{"last_ms":1,"counter":0},"rows":[],"pending":[{"batch":"b",)"
       R"("ops":[{"kind":"k","id":"i","op":"merge","hlc":"h"}]}]})",
       false, "merge"},
  };
  for (const auto& c : cases) {
    auto result = load_snapshot(c.text, "d");
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().is_schema(), c.schema) << c.name;
    EXPECT_NE(result.error().message().find(c.message_part), std::string::npos)
        << c.name << ": " << result.error().message();
  }
}

TEST(Snapshot, NoEpochMeansResyncFromStart) {
  auto loaded = load_snapshot(
      R"({"v":1,"deviceId":"d","serverSeq":40,"gcFloor":2,"clock":{"last_ms":1,"counter":0},)"
      R"("rows":[{"kind":"chats","id":"bare"}],"pending":[]})",
      "d");
  ASSERT_TRUE(loaded) << loaded.error().message();
  // The text says 40, but without an epoch the cursor goes back to 0, so the server's rows are
  // asked for from the start. The collection floor is kept.
  EXPECT_EQ(loaded->server_seq, 0u);
  EXPECT_EQ(loaded->gc_floor, 2u);
  // The row gives only its kind and id; everything else takes its default instead of failing the
  // load.
  const RegistryRow& bare = stored(*loaded, "chats", "bare");
  EXPECT_EQ(bare.seq, 0u);
  EXPECT_FALSE(bare.deleted);
  EXPECT_FALSE(bare.del_hlc);
  EXPECT_TRUE(bare.fields.empty() && bare.clocks.empty());
}

TEST(Snapshot, LoadCompactsQueueAndLogs) {
  testing::LogCapture log;
  // Two updates of one chat set different fields in separate batches, which load folds into one.
  // The second is written as in flight, which does not keep it out of the folding.
  auto loaded = load_snapshot(
      R"({"v":1,"resyncEpoch":1,"deviceId":"d","serverSeq":0,"gcFloor":0,)"
      R"("clock":{"last_ms":5,"counter":0},"rows":[],"pending":[)"
      R"({"batch":"b-1","ops":[{"kind":"chats","id":"c","op":"update","set":{"a":1},"hlc":"h1"}]},)"
      R"({"batch":"b-2","inFlight":true,"ops":[{"kind":"chats","id":"c","op":"update",)"
      R"("set":{"b":1},"hlc":"h2"}]}]})",
      "d");
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(loaded->pending.size(), 1u);
  // The folded batch holds more than "b-2" did, so it must not go by that id.
  EXPECT_NE(loaded->pending[0].batch, "b-2");
  EXPECT_EQ(log.count("registry: compacted queued writes on load before=2 after=1 batches=1"), 1u);
}

TEST(Exchange, TakeMarkAck) {
  TestRegistry t;
  write_field(t.replica, "chats", "a", OpKind::Upsert, fields({{"x", 1}}));
  write_field(t.replica, "spaces", "b", OpKind::Upsert, fields({{"x", 1}}));
  auto first = take_unsent_batches(t.replica);
  ASSERT_EQ(first.size(), 2u);
  // Both the returned copy and the batch still in the queue carry the flag.
  EXPECT_TRUE(first[0].in_flight && t.replica.pending[0].in_flight);
  // Nothing is handed out twice while it is in flight.
  EXPECT_TRUE(take_unsent_batches(t.replica).empty());
  mark_batches_unsent(t.replica);
  auto again = take_unsent_batches(t.replica);
  ASSERT_EQ(again.size(), 2u);
  // A batch taken again keeps its id, so an acknowledgement matches it whichever time it was sent.
  EXPECT_EQ(again[0].batch, first[0].batch);

  std::uint64_t revision = t.replica.revision;
  // An id that is not in the queue changes nothing, not even the revision.
  ack_batch(t.replica, "b-unknown");
  EXPECT_EQ(t.replica.revision, revision);
  ack_batch(t.replica, first[0].batch);
  EXPECT_EQ(t.replica.revision, revision + 1);
  ASSERT_EQ(t.replica.pending.size(), 1u);
  EXPECT_EQ(t.replica.pending[0].batch, first[1].batch);
}

TEST(Exchange, RemoteRowsResults) {
  // A delta stores rows whatever their clocks and moves the cursor, even backwards.
  {
    TestRegistry t;
    t.replica.server_seq = 9;
    put_row(t.replica, server_row("chats", "c", 1, fields({{"a", 1}}), stamp(50)));
    // The stored row is stamped 50 and the incoming one 10, yet the incoming value 2 stands: a
    // delta is not merged by clock. The cursor goes from 9 to 5.
    auto result = apply_remote_rows(t.replica, 5, false, 1,
                                    {server_row("chats", "c", 5, fields({{"a", 2}}), stamp(10))});
    EXPECT_EQ(result, RemoteApply::Delta);
    EXPECT_EQ(t.replica.server_seq, 5u);
    EXPECT_EQ(stored(t.replica, "chats", "c").fields.at("a"), 2);
    // One step for the whole delta; storing a row with put_row adds none.
    EXPECT_EQ(t.replica.revision, 1u);
  }
  // A full state matching every stored row replaces the tables.
  {
    TestRegistry t;
    // Equal to the incoming 7, the edge case: only a lower number counts as behind, so this state
    // replaces the tables.
    t.replica.server_seq = 7;
    put_row(t.replica, server_row("chats", "c", 1, fields({{"a", 1}}), stamp(5)));
    auto result = apply_remote_rows(t.replica, 7, true, 2,
                                    {server_row("chats", "c", 7, fields({{"a", 3}}), stamp(6))});
    EXPECT_EQ(result, RemoteApply::Replaced);
    EXPECT_EQ(stored(t.replica, "chats", "c").seq, 7u);
    EXPECT_TRUE(t.replica.pending.empty());
    EXPECT_EQ(t.replica.gc_floor, 2u);
  }
  // A full state lacking a stored row re-queues that row.
  {
    TestRegistry t;
    // The replica knows only "mine" and the server only "theirs", so no row is shared.
    put_row(t.replica, server_row("chats", "mine", 0, fields({{"a", 1}}), stamp(5)));
    auto result = apply_remote_rows(
        t.replica, 3, true, 0, {server_row("chats", "theirs", 3, fields({{"b", 1}}), stamp(6))});
    EXPECT_EQ(result, RemoteApply::Reseeding);
    // The row has left the tables and lives on in the queue alone until the server sends it back.
    EXPECT_FALSE(t.replica.tables["chats"].contains("mine"));
    EXPECT_TRUE(row_exists(t.replica, "chats", "mine"));  // through the queued op
    ASSERT_EQ(t.replica.pending.size(), 1u);
    EXPECT_EQ(t.replica.pending[0].ops[0].id, "mine");
  }
  // A full state behind this replica keeps local rows and queues every one of them.
  {
    TestRegistry t;
    // Ahead of the incoming 10, which selects the branch that keeps the tables and stores the
    // server's rows over them.
    t.replica.server_seq = 20;
    put_row(t.replica, server_row("chats", "a", 0, fields({{"a", 1}}), stamp(5)));
    put_row(t.replica, server_row("spaces", "b", 0, fields({{"b", 1}}), stamp(5)));
    auto result = apply_remote_rows(t.replica, 10, true, 0,
                                    {server_row("chats", "a", 10, fields({{"a", 9}}), stamp(9))});
    EXPECT_EQ(result, RemoteApply::Reseeding);
    EXPECT_TRUE(t.replica.tables["spaces"].contains("b"));
    // Row "a" is on both sides: the server's copy is now the stored one, while the local copy was
    // queued before it was overwritten.
    EXPECT_EQ(stored(t.replica, "chats", "a").seq, 10u);
    EXPECT_EQ(t.replica.server_seq, 10u);
    ASSERT_EQ(t.replica.pending.size(), 1u);
    // Both local rows travel in one batch, "a" included although the server has it.
    EXPECT_EQ(t.replica.pending[0].ops.size(), 2u);
  }
}

TEST(Exchange, RowAsOp) {
  RegistryRow tomb;
  tomb.kind = "chats";
  tomb.id = "t";
  tomb.deleted = true;
  RowOp del = row_as_op(tomb);
  EXPECT_EQ(del.op, OpKind::Delete);
  // The tombstone has no deletion stamp, so the zero stamp stands in.
  EXPECT_EQ(del.hlc, zero_stamp());
  EXPECT_FALSE(del.set);
  // Folded into a live row with any stamp, the zero-stamped delete changes nothing.
  RegistryRow live = server_row("chats", "t", 0, fields({{"a", 1}}), stamp(1));
  EXPECT_FALSE(apply_op_to_row(live, del).changed);

  live.fields.clear();  // the field was cleared by a null write; its clock stays
  RowOp up = row_as_op(live);
  EXPECT_EQ(up.op, OpKind::Upsert);
  // The set is present but empty, unlike in a delete, where there is none. Together with the clock
  // of "a" it tells the receiver that the field was cleared and when.
  EXPECT_TRUE(up.set && up.set->empty());
  ASSERT_TRUE(up.clocks);
  EXPECT_TRUE(up.clocks->contains("a"));
  EXPECT_EQ(up.hlc, stamp(1));
}

TEST(Exchange, LocalOnlySwitch) {
  TestRegistry t;
  write_field(t.replica, "chats", "a", OpKind::Upsert, fields({{"x", 1}}));
  write_field(t.replica, "spaces", "b", OpKind::Upsert, fields({{"x", 1}}));
  write_field(t.replica, "spaces", "c", OpKind::Upsert, fields({{"x", 1}}));
  ASSERT_EQ(t.replica.pending.size(), 3u);
  // Starts after the writes and before the switch, so it sees the folding line.
  testing::LogCapture log;
  set_local_only(t.replica, true);
  EXPECT_TRUE(t.replica.pending.empty());
  EXPECT_TRUE(t.replica.local_writes);
  // The folded writes are now stored rows: "b" and "c" here, "a" under chats.
  EXPECT_EQ(t.replica.tables["spaces"].size(), 2u);
  EXPECT_EQ(log.count("registry: folded queued writes into the local-only replica batches=3 ops=3"),
            1u);

  // Switching back queues every stored row again and drops the flag, so a second switch would
  // queue nothing more.
  set_local_only(t.replica, false);
  EXPECT_FALSE(t.replica.local_writes);
  std::size_t ops = 0;
  // Operations are counted, not batches, because how they are divided into batches does not matter
  // here.
  for (const auto& b : t.replica.pending) ops += b.ops.size();
  EXPECT_EQ(ops, 3u);
}

TEST(Exchange, MigrationOps) {
  std::vector<RowOp> ops;
  // No timestamps at all give 1, which is above the zero stamp and below any real time.
  push_migration_op(ops, "chats", "c", migration_ms({}), fields({{"title", "t"}}));
  push_migration_op(ops, "chats", "d", migration_ms({std::nullopt, 30, 20}), {});
  ASSERT_EQ(ops.size(), 2u);
  // The milliseconds are padded to thirteen digits, so that stamps compare correctly as text.
  EXPECT_EQ(ops[0].hlc, "0000000000001-000000-migration");
  EXPECT_EQ(ops[1].hlc, "0000000000030-000000-migration");
  EXPECT_EQ(ops[0].op, OpKind::Upsert);
  // Without clocks, the operation's own stamp is the only one its fields have.
  EXPECT_FALSE(ops[0].clocks);
}

}  // namespace
}  // namespace rovedizi::registry

/*
 * Runs the documents store against real database files and checks, call by call, what it stores,
 * what it refuses and when the log reaches the disk. Most tests go through a fixture holding one
 * store on its own file; the sync tests open theirs under a trace that counts syncs of files by
 * name suffix. Where a state or failure can't be produced through the store, a second raw
 * connection to the same file writes rows, adds triggers or drops a table. Results often nest two
 * layers: the outer one says whether the database call worked, the inner one whether there was a
 * row, so a missing row is checked apart from an error.
 */
#include "store/docs_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "store/testing/sync_trace.h"
#include "store/testing/temp_store.h"
#include "util/read_file.h"
#include "util/sqlite.h"

namespace rovedizi::store {
namespace {

using testing::bytes;

// googletest builds a new fixture for each test, so no rows, triggers or failed-append marks carry
// over from one test to the next.
class DocsStoreTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the bodies use store_ without
  // checking it.
  void SetUp() override {
    auto opened = DocsStore::open(dir_.db());
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = *opened;
  }

  // A second, raw connection for looking behind the store's back.
  std::int64_t count(const std::string& sql) {
    // The raw connection sees only what the store has committed, which is what a check for a
    // rolled-back transaction needs.
    auto db = util::sqlite::Database::open(dir_.db());
    auto n = util::sqlite::query_int64(*db, sql);
    EXPECT_TRUE(n) << n.error().message;
    // A failed query gives -1, which no row count or clock value expected here equals. The check
    // above is an EXPECT because ASSERT can't be used in a function that returns a value.
    return n.value_or(-1);
  }

  // Declared before store_, so it is destroyed after it: the store's reference goes before the
  // directory object does.
  testing::TempDir dir_;
  std::shared_ptr<DocsStore> store_;
};

// A synced snapshot's commit is on disk when the save returns; the others wait for a
// checkpoint.
TEST(DocsStoreSync, ASyncedSnapshotIsFlushedBeforeTheSaveReturns) {
  // Created before the store opens, so the log's syncs are counted from the first one on.
  testing::SyncTrace trace;
  testing::TempDir dir;
  auto store = DocsStore::open(dir.db());
  ASSERT_TRUE(store) << store.error().message();
  // The first commit after the open's checkpoint starts the log anew, which syncs it.
  ASSERT_TRUE((*store)->save_snapshot("a", bytes("zero")));
  // The baseline is read after that first commit. Otherwise the sync that starts the log would be
  // taken for one made by the plain save below.
  const int at_open = trace.syncs("-wal");
  ASSERT_TRUE((*store)->save_snapshot("a", bytes("one")));
  EXPECT_EQ(trace.syncs("-wal"), at_open);
  ASSERT_TRUE((*store)->save_snapshot_synced("a", bytes("two")));
  // Only "more than before" is required; how many syncs one flush takes is not part of the rule.
  EXPECT_GT(trace.syncs("-wal"), at_open);
  // Later saves are back to the store's ordinary rule.
  const int after = trace.syncs("-wal");
  // Shows that the synced save acts for its own commit only and doesn't leave the connection
  // syncing every later one.
  ASSERT_TRUE((*store)->save_snapshot("a", bytes("three")));
  EXPECT_EQ(trace.syncs("-wal"), after);
  EXPECT_EQ(*(*store)->load_snapshot("a"), bytes("three"));
}

// Each write an answer may acknowledge: the log is synced after its commit and before the call
// returns, while the store keeps synchronous=NORMAL for the rest.
TEST(DocsStoreSync, AcknowledgedWritesAreOnDiskWhenTheyReturn) {
  using Write = std::function<bool(DocsStore&)>;
  // The cases run in this order on one store and some build on earlier ones: the ledger outcome
  // needs the row of "cmd-1" from the case before it, and the delete of "c" comes after the writes
  // to "c". Keep the order when adding a case.
  const std::pair<const char*, Write> cases[] = {
      {"snapshot with a cursor",
       [](DocsStore& s) {
         return s.save_snapshot_with_cursor("c", bytes("two"), 3, 2).has_value();
       }},
      {"verified snapshot with batches",
       [](DocsStore& s) {
         const std::pair<std::string, std::string> batch{"b2", "u2"};
         // A span of one element over the local pair, which lives until the call has returned.
         return s.save_snapshot_verified("c", bytes("three"), 4, 2, std::span(&batch, 1))
             .has_value();
       }},
      {"outbox append",
       [](DocsStore& s) { return s.append_outbox("c", "b3", bytes("u3")).has_value(); }},
      {"grouped outbox append",
       [](DocsStore& s) {
         const std::pair<std::string, std::string> batch{"b4", "u4"};
         return s.append_outbox_batches("c", std::span(&batch, 1)).has_value();
       }},
      {"outbox seed", [](DocsStore& s) { return s.init_outbox("d", {bytes("seed")}).has_value(); }},
      {"sync job", [](DocsStore& s) { return s.enqueue_job("c", "push").has_value(); }},
      {"ledger row",
       [](DocsStore& s) { return s.mark_command_processed_at("cmd-1", 1).value_or(false); }},
      {"ledger outcome",
       [](DocsStore& s) {
         // value_or(false) makes the case fail both on a database error and on a false result,
         // which here would mean that there was no ledger row to update.
         return s.record_command_outcome("cmd-1", "completed", std::nullopt).value_or(false);
       }},
      {"document delete", [](DocsStore& s) { return s.delete_doc("c").has_value(); }},
      {"plain save, then flush",
       [](DocsStore& s) {
         // The save alone leaves its commit unsynced, so the sync counted for this case has to
         // come from flush().
         return s.save_snapshot("e", bytes("one")).has_value() && s.flush().has_value();
       }},
  };
  testing::SyncTrace trace;
  testing::TempDir dir;
  auto store = DocsStore::open(dir.db());
  ASSERT_TRUE(store) << store.error().message();
  // Uses up the sync that starts a new log; without this save the first case could pass on that
  // sync alone.
  ASSERT_TRUE((*store)->save_snapshot("c", bytes("zero")));
  for (const auto& [name, write] : cases) {
    SCOPED_TRACE(name);
    const int before = trace.syncs("-wal");
    ASSERT_TRUE(write(**store));
    EXPECT_GT(trace.syncs("-wal"), before);
    // A flush finds nothing newer than the sync that just ran.
    const int synced = trace.syncs("-wal");
    // Commits are numbered, and flush() skips the sync when one that began after the newest commit
    // has already run. A rise here would mean that the write returned without recording its own
    // sync as done.
    ASSERT_TRUE((*store)->flush());
    EXPECT_EQ(trace.syncs("-wal"), synced);
  }
}

// Writers racing on one store each come back with their commit on disk and every row in place.
TEST(DocsStoreSync, RacingWritersAllLandAndShareTheLogSyncs) {
  testing::SyncTrace trace;
  testing::TempDir dir;
  auto store = DocsStore::open(dir.db());
  ASSERT_TRUE(store) << store.error().message();
  constexpr int kThreads = 8;
  constexpr int kWrites = 20;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads already run; the rest
    // is captured by reference and outlives them through the joins below.
    writers.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        // Ids such as "3-7" are unique across threads. A repeated batch id would be ignored
        // without an error, and the row count would come out short.
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE((*store)->append_outbox("doc", id, bytes(id)));
      }
    });
  }
  for (auto& w : writers) w.join();
  auto rows = (*store)->load_outbox("doc");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), static_cast<std::size_t>(kThreads * kWrites));
  // At most one sync for each of the 160 appends, plus one for starting the log: 161. It is an
  // upper bound because the number of writers that share a sync depends on how the threads are
  // scheduled.
  EXPECT_LE(trace.syncs("-wal"), kThreads * kWrites + 1);
}

// Follows one document through the three kinds of save, to show which of them touch cursor, epoch
// and verified flag. A document without a snapshot reads as cursor 0, epoch 0 and not verified,
// with no error.
TEST_F(DocsStoreTest, SnapshotForms) {
  EXPECT_FALSE(*store_->snapshot_exists("c1"));
  EXPECT_FALSE(store_->load_snapshot("c1")->has_value());
  EXPECT_EQ(*store_->snapshot_cursor("c1"), 0);
  EXPECT_EQ(*store_->snapshot_epoch("c1"), 0u);
  EXPECT_FALSE(*store_->cursor_verified("c1"));

  ASSERT_TRUE(store_->save_snapshot("c1", bytes("one")));
  auto plain = store_->load_snapshot_with_cursor("c1");
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ((*plain)->bytes, bytes("one"));
  EXPECT_EQ((*plain)->cursor, 0);
  EXPECT_EQ((*plain)->epoch, 0u);

  // The epoch 4000000000 is above the signed 32-bit maximum of 2147483647, so it comes back intact
  // only if it is handled as unsigned all the way.
  ASSERT_TRUE(store_->save_snapshot_verified("c1", bytes("two"), 17, 4000000000u));
  EXPECT_TRUE(*store_->cursor_verified("c1"));
  // A plain save keeps cursor, epoch and the verified flag.
  ASSERT_TRUE(store_->save_snapshot("c1", bytes("three")));
  EXPECT_EQ(*store_->snapshot_cursor("c1"), 17);
  EXPECT_EQ(*store_->snapshot_epoch("c1"), 4000000000u);
  EXPECT_TRUE(*store_->cursor_verified("c1"));
  EXPECT_EQ(**store_->load_snapshot("c1"), bytes("three"));
  // A save with a cursor resets the flag.
  ASSERT_TRUE(store_->save_snapshot_with_cursor("c1", bytes("four"), 18, 2));
  EXPECT_FALSE(*store_->cursor_verified("c1"));
  EXPECT_EQ(*store_->snapshot_cursor("c1"), 18);
  // Empty bytes are a snapshot too.
  ASSERT_TRUE(store_->save_snapshot("empty", Bytes{}));
  // A row with no bytes must load as a present, empty value; reading it as absent would make the
  // document look as if it had never been saved.
  EXPECT_TRUE(store_->load_snapshot("empty")->has_value());
}

// Bytes that no longer read are kept whole beside the store, for the owner's eyes only.
TEST_F(DocsStoreTest, DamagedBytesAreKeptBesideTheStore) {
  // The length is given because the text starts with a zero byte, at which a plain C string would
  // end. It counts 2 raw bytes, 14 characters and the newline: 17.
  const std::string damaged("\x00\xffnot a document\n", 17);
  auto kept = store_->keep_damaged("chat-6162", damaged);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->parent_path(), store_->path().parent_path());
  EXPECT_TRUE(std::regex_match(kept->filename().string(),
                               std::regex(R"(chat-6162\.snapshot\.damaged-[0-9]+)")))
      << *kept;
  EXPECT_EQ(util::read_file(*kept), damaged);
  // The mask keeps the nine read, write and execute bits. Comparing for equality also rules out
  // any access for group and others.
  EXPECT_EQ(std::filesystem::status(*kept).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(DocsStoreTest, EpochOutOfRangeIsAnError) {
  {
    // The save calls take an unsigned epoch, so a negative one can only be put in the table by raw
    // SQL.
    auto db = util::sqlite::Database::open(dir_.db());
    ASSERT_TRUE(db->exec(
        "INSERT INTO snapshots (doc_id, bytes, saved_at, epoch) VALUES ('c', x'00', 1, -1)"));
  }
  EXPECT_FALSE(store_->snapshot_epoch("c"));
  // The cursor read takes the low 32 bits instead.
  auto loaded = store_->load_snapshot_with_cursor("c");
  ASSERT_TRUE(loaded);
  // The low 32 bits of -1 are all ones, 0xffffffff, so this read succeeds on the same row that
  // snapshot_epoch refuses.
  EXPECT_EQ((*loaded)->epoch, 0xffffffffu);
}

TEST_F(DocsStoreTest, DeleteDocRemovesEverythingButTheLedger) {
  ASSERT_TRUE(store_->save_snapshot("c", bytes("s")));
  ASSERT_TRUE(store_->append_outbox("c", "b1", bytes("u")));
  // An empty seed adds no batch but still writes the marker, so the delete has a marker to remove.
  ASSERT_TRUE(store_->init_outbox("c", {}));
  ASSERT_TRUE(store_->enqueue_job("c", "wake"));
  ASSERT_TRUE(store_->mark_command_processed_at("cmd", 1));
  ASSERT_TRUE(store_->save_snapshot("other", bytes("s")));
  ASSERT_TRUE(store_->delete_doc("c"));
  EXPECT_FALSE(*store_->snapshot_exists("c"));
  EXPECT_FALSE(*store_->outbox_nonempty("c"));
  EXPECT_FALSE(*store_->outbox_initialized("c"));
  EXPECT_FALSE(store_->job_version("c", "wake")->has_value());
  EXPECT_TRUE(*store_->command_processed("cmd"));
  EXPECT_TRUE(*store_->snapshot_exists("other"));
}

TEST_F(DocsStoreTest, Ledger) {
  EXPECT_FALSE(*store_->command_processed("a"));
  EXPECT_TRUE(*store_->mark_command_processed_at("a", 5));
  // The second call succeeds but returns false, and its time 9 is dropped. Callers can tell from
  // the value whether they were the first to record the command.
  EXPECT_FALSE(*store_->mark_command_processed_at("a", 9));
  EXPECT_TRUE(*store_->command_processed("a"));
  auto rows = store_->processed_commands();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].processed_at, 5);  // the first time stays
}

TEST_F(DocsStoreTest, LedgerKeepsTheOutcomeRecordedWithItsRow) {
  EXPECT_FALSE(*store_->record_command_outcome("a", "applied", std::nullopt));  // no row yet
  ASSERT_TRUE(*store_->mark_command_processed_at("a", 1));
  EXPECT_FALSE(store_->command_outcome("a")->has_value());  // consumed, not yet resolved
  ASSERT_TRUE(*store_->record_command_outcome("a", "rejected", std::string("no such turn")));
  EXPECT_EQ(**store_->command_outcome("a"),
            (CommandOutcomeRecord{"rejected", std::string("no such turn")}));
  // A later outcome replaces the whole earlier one: the resolution "no such turn" is cleared, not
  // kept beside the new status.
  ASSERT_TRUE(*store_->record_command_outcome("a", "applied", std::nullopt));
  EXPECT_EQ(**store_->command_outcome("a"), (CommandOutcomeRecord{"applied", std::nullopt}));
  EXPECT_FALSE(store_->command_outcome("missing")->has_value());
}

// Batches come back in the order they were appended, for one document at a time, while batch ids
// are unique across all documents: "b1" offered for "d" is ignored because "c" already holds it.
TEST_F(DocsStoreTest, OutboxOrderAndMarks) {
  ASSERT_TRUE(store_->append_outbox("c", "b1", bytes("first")));
  ASSERT_TRUE(store_->append_outbox("d", "b2", bytes("other doc")));
  ASSERT_TRUE(store_->append_outbox("c", "b3", bytes("second")));
  // The same batch id again, for any document, keeps the first bytes.
  ASSERT_TRUE(store_->append_outbox("c", "b1", bytes("changed")));
  ASSERT_TRUE(store_->append_outbox("d", "b1", bytes("changed")));
  auto outbox = store_->load_outbox("c");
  ASSERT_TRUE(outbox);
  EXPECT_EQ(*outbox, (std::vector<OutboxEntry>{{"b1", bytes("first")}, {"b3", bytes("second")}}));

  ASSERT_TRUE(store_->mark_needs_checkpoint("c", "b3"));
  ASSERT_TRUE(store_->mark_needs_checkpoint("c", "nope"));
  // Only marked rows are returned, so "b1" is left out. Marking the unknown id "nope" was no error
  // and created no row.
  EXPECT_EQ(*store_->load_outbox_for_checkpoint("c"),
            (std::vector<OutboxEntry>{{"b3", bytes("second")}}));
  ASSERT_TRUE(store_->remove_outbox_batch("c", "b1"));
  // Removing a batch that is already gone succeeds, so the same removal can be repeated.
  ASSERT_TRUE(store_->remove_outbox_batch("c", "b1"));
  EXPECT_EQ(store_->load_outbox("c")->size(), 1u);
  EXPECT_TRUE(*store_->outbox_nonempty("d"));
  EXPECT_FALSE(*store_->outbox_nonempty("zzz"));
  // Ordinals are never reused, also after deletes.
  ASSERT_TRUE(store_->remove_outbox_batch("c", "b3"));
  ASSERT_TRUE(store_->append_outbox("c", "b4", bytes("x")));
  // "b3" held the highest ordinal and is gone. Numbering from the highest row left, "b2" with 2,
  // would give 3 again; a number that is never reused must be above 3.
  EXPECT_GT(count("SELECT ordinal FROM chat_outbox WHERE batch_id='b4'"), 3);
}

TEST_F(DocsStoreTest, InitOutboxSeedsOncePerMarker) {
  ASSERT_TRUE(store_->append_outbox("c", "existing", bytes("e")));
  ASSERT_TRUE(store_->init_outbox("c", {bytes("u1"), bytes("u2")}));
  // The marker written by the first seed turns this call into a successful no-op: "u3" is not
  // stored.
  ASSERT_TRUE(store_->init_outbox("c", {bytes("u3")}));
  auto outbox = *store_->load_outbox("c");
  ASSERT_EQ(outbox.size(), 3u);
  EXPECT_EQ(outbox[0].batch_id, "existing");
  EXPECT_EQ(outbox[1].bytes, bytes("u1"));
  EXPECT_EQ(outbox[2].bytes, bytes("u2"));
  // The pattern of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
  // 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(outbox[1].batch_id, uuid)) << outbox[1].batch_id;
  EXPECT_NE(outbox[1].batch_id, outbox[2].batch_id);

  ASSERT_TRUE(store_->init_outbox("empty", {}));
  // The marker is separate from the rows: a document can be initialized and have an empty outbox.
  EXPECT_TRUE(*store_->outbox_initialized("empty"));
}

TEST_F(DocsStoreTest, InitOutboxFailureLeavesNothing) {
  // A trigger makes the third insert fail inside the seeding transaction.
  {
    auto db = util::sqlite::Database::open(dir_.db());
    ASSERT_TRUE(
        db->exec("CREATE TRIGGER third BEFORE INSERT ON chat_outbox WHEN "
                 "(SELECT count(*) FROM chat_outbox) >= 2 BEGIN SELECT RAISE(ABORT, 'full'); END"));
  }
  // The trigger counts the rows before each insert: the first two see 0 and 1 and pass, the third
  // sees 2 and aborts.
  auto result = store_->init_outbox("c", {bytes("1"), bytes("2"), bytes("3")});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "sqlite: full");
  // Marker and rows roll back together. A marker left behind would make every later seed a no-op,
  // and the updates would never enter the outbox.
  EXPECT_FALSE(*store_->outbox_initialized("c"));
  EXPECT_FALSE(*store_->outbox_nonempty("c"));
}

// Makes every append of the batch id "bad" fail, behind the store's back.
void refuse_bad_batches(const std::filesystem::path& db_path) {
  // The trigger is part of the database's schema, so it stays in force for the store's connection
  // after this one closes.
  auto db = util::sqlite::Database::open(db_path);
  ASSERT_TRUE(
      db->exec("CREATE TRIGGER refuse BEFORE INSERT ON chat_outbox WHEN NEW.batch_id = 'bad' "
               "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
}

// A failed append leaves a change that a snapshot may hold and the outbox lacks. Dropping the
// marker in the same save is what makes a later opener seed the full state; the mark is kept per
// document, so "other" keeps its marker.
TEST_F(DocsStoreTest, FailedAppendMakesEveryLaterSnapshotSaveOfThatDocDropTheMarker) {
  ASSERT_TRUE(store_->init_outbox("d", {}));
  ASSERT_TRUE(store_->init_outbox("other", {}));
  refuse_bad_batches(dir_.db());
  ASSERT_FALSE(store_->append_outbox("d", "bad", bytes("u")));
  EXPECT_TRUE(store_->outbox_append_failed("d"));

  ASSERT_TRUE(store_->save_snapshot("other", bytes("s")));
  EXPECT_TRUE(*store_->outbox_initialized("other"));
  ASSERT_TRUE(store_->save_snapshot("d", bytes("s")));
  EXPECT_FALSE(*store_->outbox_initialized("d"));

  // Re-seeded, and the mark stays: the next save of each form drops the marker again.
  ASSERT_TRUE(store_->init_outbox("d", {bytes("full state")}));
  ASSERT_TRUE(store_->save_snapshot_with_cursor("d", bytes("s"), 1, 1));
  EXPECT_FALSE(*store_->outbox_initialized("d"));
  ASSERT_TRUE(store_->init_outbox("d", {bytes("full state")}));
  ASSERT_TRUE(store_->save_snapshot_verified("d", bytes("s"), 1, 1));
  EXPECT_FALSE(*store_->outbox_initialized("d"));
  EXPECT_TRUE(store_->outbox_append_failed("d"));
  EXPECT_FALSE(store_->outbox_append_failed("other"));
}

// Append A fails, append B succeeds, the snapshot is saved, the engine dies. A must still reach
// the room: the save has dropped the marker, so the next opener seeds the full state again.
TEST_F(DocsStoreTest, SuccessfulAppendAfterAFailedOneDoesNotClearTheMark) {
  ASSERT_TRUE(store_->init_outbox("d", {}));
  refuse_bad_batches(dir_.db());
  ASSERT_FALSE(store_->append_outbox("d", "bad", bytes("A")));
  ASSERT_TRUE(store_->append_outbox("d", "good", bytes("B")));
  EXPECT_TRUE(store_->outbox_append_failed("d"));
  // This save carries the in-memory mark over to disk, by removing the marker row; after the
  // restart only that removal still tells of the failed append.
  ASSERT_TRUE(store_->save_snapshot("d", bytes("state with A and B")));

  store_.reset();  // the crash: the in-memory mark is gone
  auto reopened = DocsStore::open(dir_.db());
  ASSERT_TRUE(reopened) << reopened.error().message();
  store_ = *reopened;
  EXPECT_FALSE(store_->outbox_append_failed("d"));
  EXPECT_FALSE(*store_->outbox_initialized("d"));
  // Seeding works although the trigger is still there, because the seeded batch gets a new UUID
  // and not the refused id "bad".
  ASSERT_TRUE(store_->init_outbox("d", {bytes("state with A and B")}));
  auto outbox = store_->load_outbox("d");
  ASSERT_TRUE(outbox);
  ASSERT_EQ(outbox->size(), 2u);
  // The batch stored before the restart stays first and the full state follows it. "B" is now in
  // the outbox twice, once alone and once inside the full state.
  EXPECT_EQ((*outbox)[0], (OutboxEntry{"good", bytes("B")}));
  EXPECT_EQ((*outbox)[1].bytes, bytes("state with A and B"));
}

// A grouped append runs the one append's insert for each batch in one transaction.
TEST_F(DocsStoreTest, GroupedAppendStoresEveryBatchOrNone) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> batches;
    bool stored;
    std::vector<OutboxEntry> outbox;  // of "c" afterwards
  };
  // In the first case "kept" is already stored, so its new bytes are ignored without failing the
  // group. In the second, "b1" is inserted before "bad" is refused and has to disappear again. An
  // empty group succeeds and sets no failure mark.
  const std::vector<Case> cases = {
      {"all stored in order, a stored id keeps its bytes",
       {{"b1", "one"}, {"kept", "changed"}, {"b2", "two"}},
       true,
       {{"kept", bytes("first")}, {"b1", bytes("one")}, {"b2", bytes("two")}}},
      {"one refused: none stored",
       {{"b1", "one"}, {"bad", "refused"}, {"b2", "two"}},
       false,
       {{"kept", bytes("first")}}},
      {"empty", {}, true, {{"kept", bytes("first")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own file and store, because rows and the failure mark would otherwise
    // carry over into the next case.
    testing::TempDir dir;
    auto store = *DocsStore::open(dir.db());
    ASSERT_TRUE(store->append_outbox("c", "kept", bytes("first")));
    refuse_bad_batches(dir.db());
    EXPECT_EQ(store->append_outbox_batches("c", c.batches).has_value(), c.stored);
    EXPECT_EQ(*store->load_outbox("c"), c.outbox);
    // A failed group counts as a failed append of the document.
    EXPECT_EQ(store->outbox_append_failed("c"), !c.stored);
  }
}

TEST_F(DocsStoreTest, GroupedDeleteRemovesExactlyTheNamedRowsOrNone) {
  for (const auto* id : {"b1", "b2", "b3", "b4"}) {
    ASSERT_TRUE(store_->append_outbox("c", id, bytes(id)));
  }
  ASSERT_TRUE(store_->append_outbox("d", "d1", bytes("other doc")));
  // Ids of another document or of no row are no error and delete nothing.
  const std::vector<std::string> acked = {"b3", "b1", "d1", "nope"};
  // Of the four ids only "b3" and "b1" are rows of "c"; "d1" exists but belongs to "d", so the
  // delete has to match the document as well as the id.
  ASSERT_TRUE(store_->remove_outbox_batches("c", acked));
  EXPECT_EQ(*store_->load_outbox("c"),
            (std::vector<OutboxEntry>{{"b2", bytes("b2")}, {"b4", bytes("b4")}}));
  EXPECT_TRUE(*store_->outbox_nonempty("d"));

  // A delete that fails part-way leaves every row of the group.
  {
    auto db = util::sqlite::Database::open(dir_.db());
    ASSERT_TRUE(
        db->exec("CREATE TRIGGER keep BEFORE DELETE ON chat_outbox WHEN OLD.batch_id = 'b4' "
                 "BEGIN SELECT RAISE(ABORT, 'locked'); END"));
  }
  const std::vector<std::string> failing = {"b2", "b4"};
  // "b2" is deleted before "b4" is refused, so finding two rows afterwards shows that the first
  // delete was rolled back.
  ASSERT_FALSE(store_->remove_outbox_batches("c", failing));
  EXPECT_EQ(store_->load_outbox("c")->size(), 2u);
}

// Each enqueue of the same job gives it a newer version, and completing needs the current one. A
// worker that read v1 therefore can't remove a request that was queued again while it worked.
TEST_F(DocsStoreTest, JobVersions) {
  ASSERT_TRUE(store_->enqueue_job("a", "wake"));
  auto v1 = **store_->job_version("a", "wake");
  ASSERT_TRUE(store_->enqueue_job("a", "wake"));
  auto v2 = **store_->job_version("a", "wake");
  EXPECT_GT(v2, v1);
  ASSERT_TRUE(store_->complete_job("a", "wake", v1));  // outdated: the job stays
  EXPECT_TRUE(store_->job_version("a", "wake")->has_value());
  ASSERT_TRUE(store_->complete_job("a", "wake", v2));
  EXPECT_FALSE(store_->job_version("a", "wake")->has_value());
}

TEST_F(DocsStoreTest, ListingsArePagedAndCapped) {
  for (int i = 0; i < 70; ++i) {
    char id[16];
    // The zero padding makes text order match number order: "d002" sorts before "d010", so page
    // borders can be worked out from the numbers.
    std::snprintf(id, sizeof id, "d%03d", i);
    ASSERT_TRUE(store_->enqueue_job(id, "wake"));
  }
  ASSERT_TRUE(store_->append_outbox("d000", "b", bytes("u")));  // both outbox and job
  ASSERT_TRUE(store_->append_outbox("e", "b2", bytes("u")));
  ASSERT_TRUE(store_->enqueue_job("f", "recovery"));

  // The limit of 1000 is cut to kMaxPage, so the first page runs from d000 to d063. `after` is
  // exclusive: the next page starts at d064 and holds the last 6 of the 70.
  auto page = *store_->list_jobs("wake", "", 1000);
  EXPECT_EQ(page.size(), 64u);
  EXPECT_EQ(page.front(), "d000");
  auto next = *store_->list_jobs("wake", page.back(), 1000);
  EXPECT_EQ(next.size(), 6u);
  EXPECT_EQ(next.front(), "d064");
  EXPECT_EQ(store_->list_jobs("recovery", "", 5)->size(), 1u);

  auto pending = *store_->docs_with_pending_sync("", 1000);
  EXPECT_EQ(pending.size(), 64u);
  // "d000" has both a job and an outbox row; 64 distinct ids show that it is listed once and
  // doesn't use up two places of the page.
  EXPECT_EQ(std::set<std::string>(pending.begin(), pending.end()).size(), 64u);
  auto rest = *store_->docs_with_pending_sync(pending.back(), 10);
  // Seven ids come back though the limit allows ten: "e" is there for its outbox row alone, and
  // "f", which has only a "recovery" job, is not listed.
  EXPECT_EQ(rest, (std::vector<std::string>{"d064", "d065", "d066", "d067", "d068", "d069", "e"}));

  auto counts = *store_->pending_counts();
  EXPECT_EQ(counts.outbox, 2u);
  // 70 "wake" jobs and the "recovery" job of "f": this count takes in kinds that the listing above
  // leaves out.
  EXPECT_EQ(counts.jobs, 71u);
}

// The sweep is itself a job, stored under the document "*" and kind "reconcile", with a cursor
// telling how far it has come.
TEST_F(DocsStoreTest, ReconcileSweep) {
  EXPECT_FALSE(store_->reconcile_state()->has_value());
  ASSERT_TRUE(store_->enqueue_job("*", "reconcile"));
  auto state = **store_->reconcile_state();
  EXPECT_EQ(state.cursor, "");

  ASSERT_TRUE(store_->enqueue_job("b", "wake"));
  // One advance queues a "wake" job for each id of the page and moves the cursor to the last id.
  // The sweep keeps its version, so the next page can be advanced with the same one.
  ASSERT_TRUE(store_->advance_reconcile(state.version, {"a", "b"}));
  auto after = **store_->reconcile_state();
  EXPECT_EQ(after.cursor, "b");
  EXPECT_EQ(after.version, state.version);
  // "b" was queued before the page and "a" was not, yet both now have the same version: a page
  // gives all its jobs one version, replacing older ones.
  EXPECT_EQ(**store_->job_version("a", "wake"), **store_->job_version("b", "wake"));

  // A restart of the sweep gives a new version and an empty cursor; the old version does
  // nothing any more.
  ASSERT_TRUE(store_->enqueue_job("*", "reconcile"));
  auto restarted = **store_->reconcile_state();
  EXPECT_GT(restarted.version, state.version);
  EXPECT_EQ(restarted.cursor, "");
  // An outdated version is reported as success and changes nothing, so success alone doesn't tell
  // the caller that its page was taken.
  ASSERT_TRUE(store_->advance_reconcile(state.version, {"c"}));
  EXPECT_FALSE(store_->job_version("c", "wake")->has_value());
  // An empty page ends a sweep, but only under the current version; a late caller from the old
  // sweep can't end the restarted one.
  ASSERT_TRUE(store_->advance_reconcile(state.version, {}));
  EXPECT_TRUE(store_->reconcile_state()->has_value());
  // An empty page with the current version ends the sweep.
  ASSERT_TRUE(store_->advance_reconcile(restarted.version, {}));
  EXPECT_FALSE(store_->reconcile_state()->has_value());
}

TEST_F(DocsStoreTest, ValuesNeverBecomeSql) {
  // Pasted into a statement, the quote would end the literal and the rest would delete every
  // snapshot, "keep" included. The value is used as a document id and as a job kind, in writes and
  // in reads.
  const std::string nasty = "x'; DELETE FROM snapshots; --";
  ASSERT_TRUE(store_->save_snapshot("keep", bytes("k")));
  ASSERT_TRUE(store_->save_snapshot(nasty, bytes("n")));
  ASSERT_TRUE(store_->enqueue_job(nasty, nasty));
  EXPECT_TRUE(*store_->snapshot_exists("keep"));
  EXPECT_EQ(**store_->load_snapshot(nasty), bytes("n"));
  EXPECT_EQ(*store_->list_jobs(nasty, "", 10), std::vector<std::string>{nasty});
}

TEST_F(DocsStoreTest, DatabaseErrorsComeBackAsSqliteCase) {
  {
    auto db = util::sqlite::Database::open(dir_.db());
    // Dropping the table makes the enqueue fail inside the store's own transaction, with the file
    // still open and otherwise usable.
    ASSERT_TRUE(db->exec("DROP TABLE chat_sync_jobs"));
  }
  auto result = store_->enqueue_job("a", "wake");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().sqlite_cause());
  EXPECT_EQ(result.error().message(), "sqlite: no such table: chat_sync_jobs");
  // The failed transaction left nothing behind: the clock did not move.
  EXPECT_EQ(count("SELECT value FROM sync_job_clock"), 0);
}

}  // namespace
}  // namespace rovedizi::store

#include "engine/chats/chat_sync/outbox_writer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "chat_doc/meta.h"
#include "crdt/document.h"
#include "crdt/version.h"
#include "engine/chats/chat_sync/sink.h"
#include "store/docs_store.h"
#include "store/testing/temp_store.h"
#include "util/sqlite.h"

namespace rovedizi::chat_sync {
namespace {

class OutboxWriterTest : public ::testing::Test {
 protected:
  store::testing::TempDir dir_;
  std::shared_ptr<store::DocsStore> store_ = store::DocsStore::open(dir_.db()).value();
  boost::asio::io_context io_;
  chat_doc::ChatDocPtr doc_ = chat_doc::schema::write_schema_version("c1").value();
  std::shared_ptr<dochost::ChatSyncState> state_ =
      dochost::ChatSyncState::create(doc_, store_, "c1", 0, false, nullptr, io_.get_executor());
  std::vector<Batch> handed_;

  ChatOutbox install() {
    return install_outbox(doc_, *state_, store_, "c1", [this](std::vector<Batch> made) {
      for (auto& b : made) handed_.push_back(std::move(b));
    });
  }
  // One commit under the chat's write lock, as the transcript writers make them: the
  // document's subscribers run once the lock is released.
  void write(std::string_view id) {
    std::lock_guard lock(doc_->write_lock());
    ASSERT_TRUE(doc_->messages().push(crdt::Value(std::string(id))));
    doc_->document().commit();
  }
  std::vector<store::OutboxEntry> rows() { return store_->load_outbox("c1").value(); }
  std::vector<std::string> row_ids() {
    std::vector<std::string> ids;
    for (const auto& r : rows()) ids.push_back(r.batch_id);
    return ids;
  }
  // The stored snapshot's version.
  crdt::VersionVector snapshot_version() {
    auto bytes = store_->load_snapshot("c1").value();
    EXPECT_TRUE(bytes.has_value());
    crdt::Document replica;
    if (bytes) {
      EXPECT_TRUE(replica.import(store::text_of(*bytes)));
    }
    return replica.version();
  }
  // A replica fed the outbox rows in order; every row must apply without waiting on a later one.
  crdt::VersionVector outbox_version() {
    crdt::Document replica;
    for (const auto& r : rows()) {
      auto imported = replica.import(store::text_of(r.bytes));
      EXPECT_TRUE(imported);
      if (imported) {
        EXPECT_FALSE(imported->has_pending()) << "row out of order: " << r.batch_id;
      }
    }
    return replica.version();
  }
  void refuse(std::string_view when) {
    auto db = util::sqlite::Database::open(dir_.db());
    ASSERT_TRUE(db->exec("CREATE TRIGGER refuse BEFORE INSERT ON chat_outbox WHEN " +
                         std::string(when) + " BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  }
  void stop_refusing() {
    auto db = util::sqlite::Database::open(dir_.db());
    ASSERT_TRUE(db->exec("DROP TRIGGER refuse"));
  }
};

// The commit's callback runs only after the document's lock is released (later still under the
// chat's write lock): a save whose export falls in that window still stores the commit's batch.
TEST_F(OutboxWriterTest, ASnapshotHoldingACommitWhoseCallbackHasNotRunStoresItsBatchFirst) {
  auto outbox = install();
  {
    auto hold = doc_->document().hold_notifications();
    write("m1");
    EXPECT_TRUE(handed_.empty());  // the commit callback has not run
    state_->mark_dirty(false);     // no worker: saves now, on this thread
    ASSERT_TRUE(store_->snapshot_exists("c1").value());
    EXPECT_TRUE(outbox_version().covers(snapshot_version()));
    // The save made the batch and handed it to the room as well.
    ASSERT_EQ(handed_.size(), 1u);
  }
  // The late callback brings nothing new.
  EXPECT_EQ(handed_.size(), 1u);
  const auto before = rows().size();
  ASSERT_TRUE(outbox.appender->flush());
  EXPECT_EQ(rows().size(), before);
}

TEST_F(OutboxWriterTest, ASnapshotSaveWaitsForTheAppendsQueuedBeforeIt) {
  auto outbox = install();
  write("m1");
  write("m2");
  write("m3");
  ASSERT_EQ(handed_.size(), 3u);
  EXPECT_TRUE(rows().empty());  // the callbacks queue; SQLite is not touched
  state_->mark_dirty(false);
  ASSERT_TRUE(store_->snapshot_exists("c1").value());
  // The history seed first, then the three batches in commit order.
  auto ids = row_ids();
  ASSERT_GE(ids.size(), 4u);
  EXPECT_EQ(
      (std::vector<std::string>(ids.end() - 3, ids.end())),
      (std::vector<std::string>{handed_[0].batch_id, handed_[1].batch_id, handed_[2].batch_id}));
  EXPECT_TRUE(outbox_version().covers(snapshot_version()));
  EXPECT_TRUE(outbox_version().covers(doc_->document().version()));
  EXPECT_EQ(outbox.appender->retained(), 0u);
}

// Callbacks of two committing threads can run in either order: the overtaking one carries the
// earlier range too, so every row applies on top of the rows before it.
TEST_F(OutboxWriterTest, AppendsFollowCommitOrderWhenACallbackOvertakesAnother) {
  std::vector<std::string> updates;
  auto capture = doc_->document().subscribe_local_update([&](std::string_view u) {
    updates.emplace_back(u);
    return true;
  });
  auto appender = std::make_shared<OutboxAppender>(store_, "c1");
  std::vector<Batch> made;
  OutboxWriter writer(doc_, [&](std::vector<Batch> batches) {
    for (auto& b : batches) {
      appender->enqueue(b.batch_id, b.bytes);
      made.push_back(std::move(b));
    }
  });
  const crdt::Counter start = writer.exported();
  write("m1");
  write("m2");
  write("m3");
  ASSERT_EQ(updates.size(), 3u);
  capture.unsubscribe();

  writer.on_local_update(updates[1]);  // overtakes m1's: re-exported from m1's start
  writer.on_local_update(updates[0]);  // nothing new
  writer.on_local_update(updates[2]);  // continues: as it is
  writer.on_local_update(updates[2]);  // a repeat: nothing
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[1].bytes, updates[2]);
  EXPECT_GT(writer.exported(), start);
  EXPECT_EQ(writer.exported(), doc_->document().version().get(doc_->document().peer_id()));

  ASSERT_TRUE(appender->flush());
  EXPECT_EQ(row_ids(), (std::vector<std::string>{made[0].batch_id, made[1].batch_id}));
  // Every row applies in order on a replica holding the document as it was before m1.
  crdt::Document replica;
  auto base = doc_->document().export_updates(doc_->document().peer_id(), 0, start);
  ASSERT_TRUE(base);
  ASSERT_TRUE(replica.import(*base));
  for (const auto& r : rows()) {
    auto imported = replica.import(store::text_of(r.bytes));
    ASSERT_TRUE(imported);
    EXPECT_FALSE(imported->has_pending());
  }
  EXPECT_TRUE(replica.version().covers(doc_->document().version()));
}

TEST_F(OutboxWriterTest, TheRoomsInsertWaitsForTheRowsQueuedBeforeIt) {
  OutboxAppender appender(store_, "c1");
  appender.set_seed({doc_->document().export_snapshot().value()});
  appender.enqueue("a", "bytes a");
  appender.enqueue("b", "bytes b");
  ASSERT_TRUE(appender.append_now("c", "bytes c"));
  auto ids = row_ids();
  ASSERT_EQ(ids.size(), 4u);  // the seed, then a, b and c
  EXPECT_EQ((std::vector<std::string>(ids.begin() + 1, ids.end())),
            (std::vector<std::string>{"a", "b", "c"}));
  // The commit's own queued copy of a batch the room inserts first is not stored twice.
  appender.enqueue("d", "bytes d");
  ASSERT_TRUE(appender.append_now("d", "bytes d"));
  ASSERT_TRUE(appender.flush());
  EXPECT_EQ(rows().size(), 5u);
}

// A flush writes its batches in one transaction: one refused batch stores none of them.
TEST_F(OutboxWriterTest, WriteFailuresAreReportedAndTheBatchesKeptInOrder) {
  OutboxAppender appender(store_, "c1");
  refuse("NEW.batch_id = 'b2'");
  appender.enqueue("b1", "1");
  appender.enqueue("b2", "2");
  appender.enqueue("b3", "3");
  auto flushed = appender.flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().which, dochost::HostError::Case::OutboxRowsUnwritten);
  EXPECT_EQ(to_string(flushed.error()), "sqlite: disk full");
  EXPECT_TRUE(row_ids().empty());
  EXPECT_TRUE(appender.storage_failed());
  EXPECT_EQ(appender.retained(), 3u);
  // None of them counts as stored, so the room's insert before a send still writes.
  for (const auto* id : {"b1", "b2", "b3"}) EXPECT_FALSE(appender.take_written(id)) << id;
  // The room's insert of a later batch is refused too: it would land ahead of b2.
  auto inserted = appender.append_now("b4", "4");
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().which, dochost::HostError::Case::OutboxRowsUnwritten);
  EXPECT_EQ(to_string(inserted.error()), "sqlite: disk full");
  EXPECT_TRUE(row_ids().empty());

  stop_refusing();
  ASSERT_TRUE(appender.append_now("b4", "4"));
  EXPECT_EQ(row_ids(), (std::vector<std::string>{"b1", "b2", "b3", "b4"}));
  EXPECT_FALSE(appender.storage_failed());
  EXPECT_EQ(appender.retained(), 0u);
}

// What a flush stored needs no second write before its send: each stored id answers once.
TEST_F(OutboxWriterTest, AFlushStoresEveryQueuedBatchInOneGoAndAnswersEachOnce) {
  OutboxAppender appender(store_, "c1");
  appender.enqueue("b1", "1");
  appender.enqueue("b2", "2");
  appender.enqueue("b3", "3");
  ASSERT_TRUE(appender.flush());
  EXPECT_EQ(row_ids(), (std::vector<std::string>{"b1", "b2", "b3"}));
  EXPECT_FALSE(appender.take_written("never queued"));
  for (const auto* id : {"b2", "b1", "b3"}) {
    EXPECT_TRUE(appender.take_written(id)) << id;
    EXPECT_FALSE(appender.take_written(id)) << id;
  }
  // The room's insert of a taken batch writes it again; a stored id keeps its bytes.
  ASSERT_TRUE(appender.append_now("b1", "changed"));
  EXPECT_EQ(rows().front().bytes, (store::Bytes{'1'}));
  EXPECT_EQ(rows().size(), 3u);
}

TEST_F(OutboxWriterTest, AFailedSeedKeepsEveryBatchBehindIt) {
  OutboxAppender appender(store_, "c1");
  appender.set_seed({doc_->document().export_snapshot().value()});
  refuse("1");
  appender.enqueue("b1", "1");
  ASSERT_FALSE(appender.flush());
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(appender.storage_failed());
  stop_refusing();
  ASSERT_TRUE(appender.flush());
  auto ids = row_ids();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[1], "b1");
}

TEST_F(OutboxWriterTest, NoSnapshotIsStoredWhileItsOutboxCannotBeWritten) {
  auto outbox = install();
  refuse("1");
  write("m1");
  state_->mark_dirty(false);
  auto saved = state_->save_now();
  ASSERT_FALSE(saved);
  EXPECT_EQ(engine::to_string(saved.error()), "chat outbox write failed: sqlite: disk full");
  EXPECT_FALSE(store_->snapshot_exists("c1").value());
  EXPECT_TRUE(outbox.appender->storage_failed());
  EXPECT_TRUE(state_->dirty());

  stop_refusing();
  state_->mark_dirty(false);
  ASSERT_TRUE(store_->snapshot_exists("c1").value());
  EXPECT_FALSE(state_->dirty());
  EXPECT_FALSE(outbox.appender->storage_failed());
  EXPECT_TRUE(outbox_version().covers(snapshot_version()));
}

// A change written while a call holds the chat is stored only by the snapshot save that stores
// it; when that save fails, the call's change and its taking back become one batch, so the
// outbox never holds the refused change alone.
TEST_F(OutboxWriterTest, HeldBatchesAreStoredWithTheirSnapshotOrMergedWithTheirTakingBack) {
  auto outbox = install();
  auto& appender = *outbox.appender;
  write("before");
  ASSERT_TRUE(appender.flush());
  const auto stored_before = row_ids();

  appender.hold();
  write("refused");
  ASSERT_TRUE(appender.flush());
  EXPECT_EQ(row_ids(), stored_before) << "a flush wrote a held batch";
  const std::string held_id = handed_.back().batch_id;
  auto waiting = appender.append_now(held_id, handed_.back().bytes);
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().which, dochost::HostError::Case::BatchWaiting);
  EXPECT_EQ(to_string(waiting.error()), "batch waits behind an unstored change");
  EXPECT_EQ(row_ids(), stored_before) << "the room's insert wrote a held batch";

  refuse("1");
  state_->mark_dirty(false);
  ASSERT_FALSE(state_->save_now());
  EXPECT_EQ(row_ids(), stored_before) << "a failed save left its batch behind";
  stop_refusing();
  {
    std::lock_guard lock(doc_->write_lock());
    ASSERT_TRUE(doc_->messages().remove(doc_->messages().size() - 1));
    doc_->document().commit();
  }
  appender.end_hold();
  ASSERT_TRUE(appender.has_released());
  auto merged = appender.merge_released(doc_->document());
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->replaced.size(), 2u);
  EXPECT_EQ(merged->replaced.front(), held_id);
  EXPECT_FALSE(appender.has_released());
  ASSERT_TRUE(appender.flush());
  auto ids = row_ids();
  ASSERT_EQ(ids.size(), stored_before.size() + 1);
  EXPECT_EQ(ids.back(), merged->batch.batch_id);
  EXPECT_EQ(outbox_version(), doc_->document().version());

  // A save that succeeds stores the held batches with its snapshot: nothing is left to merge.
  appender.hold();
  write("kept");
  state_->mark_dirty(false);
  ASSERT_TRUE(state_->save_now());
  appender.end_hold();
  EXPECT_FALSE(appender.merge_released(doc_->document()));
  EXPECT_EQ(outbox_version(), snapshot_version());
  EXPECT_TRUE(outbox_version().covers(doc_->document().version()));
}

}  // namespace
}  // namespace rovedizi::chat_sync

namespace rovedizi::chat_sync {
namespace {

TEST(InitialOutboxBatches, AHistoryTooLargeForOneRowIsSplitInCounterOrder) {
  struct Case {
    std::size_t values;
    std::size_t value_bytes;
    std::size_t min_batches;
    std::size_t oversized;  // batches above the row limit (a single operation cannot be split)
  };
  const std::vector<Case> cases = {
      {3, 10, 1, 0}, {3, 400'000, 3, 0}, {2, 600'000, 2, 0}, {1, 1'100'000, 2, 1}};
  for (const auto& c : cases) {
    auto doc = chat_doc::schema::write_schema_version("c1").value();
    for (std::size_t i = 0; i < c.values; ++i) {
      ASSERT_TRUE(doc->messages().push(crdt::Value(std::string(c.value_bytes, 'a' + i))));
      doc->document().commit();
    }
    const auto batches = initial_outbox_batches(doc->document());
    const std::string label = std::to_string(c.values) + " x " + std::to_string(c.value_bytes);
    if (c.min_batches == 1) {
      EXPECT_EQ(batches.size(), 1u) << label;
    } else {
      EXPECT_GE(batches.size(), c.min_batches) << label;
    }
    std::size_t oversized = 0;
    crdt::Document replica;
    for (const auto& b : batches) {
      if (b.size() > kMaxBatchBytes) ++oversized;
      // In range order: each batch continues the one before it.
      ASSERT_TRUE(replica.import(b)) << label;
    }
    EXPECT_EQ(oversized, c.oversized) << label;
    EXPECT_EQ(replica.version(), doc->document().version()) << label;
  }
}

// The sink over the same store and document, with no snapshot worker: every change marking
// saves the snapshot with its cursor at once.
class ChatSyncSinkTest : public OutboxWriterTest {
 protected:
  dochost::OpenChatDocPtr entry_ =
      std::make_shared<dochost::OpenChatDoc>(io_.get_executor(), "c1", doc_, dochost::QueueList{});
  ChatSyncSink sink_{with_state(entry_, state_), store_,
                     std::make_shared<OutboxAppender>(store_, "c1")};

  static const dochost::OpenChatDocPtr& with_state(
      const dochost::OpenChatDocPtr& entry, const std::shared_ptr<dochost::ChatSyncState>& s) {
    entry->sync_state = s;
    return entry;
  }
  template <typename T>
  T run(boost::asio::awaitable<T> step) {
    auto done = boost::asio::co_spawn(io_, std::move(step), boost::asio::use_future);
    io_.restart();
    io_.run();
    return done.get();
  }
  // The cursor of the stored snapshot; nothing while no change was marked since the last clear.
  std::optional<std::uint64_t> saved_cursor() {
    auto saved = store_->load_snapshot_with_cursor("c1").value();
    if (!saved) return std::nullopt;
    return static_cast<std::uint64_t>(saved->cursor);
  }
  void clear_saved() {
    auto db = util::sqlite::Database::open(dir_.db());
    ASSERT_TRUE(db->exec("DELETE FROM snapshots WHERE doc_id='c1'"));
  }
};

TEST_F(ChatSyncSinkTest, BatchesPastTheRowCapAreFlaggedForACheckpointAndNeverListed) {
  ASSERT_TRUE(store_->append_outbox("c1", "at-cap", store::Bytes(1'044'480, 1)));
  ASSERT_TRUE(store_->append_outbox("c1", "past-cap", store::Bytes(1'044'481, 2)));
  ASSERT_TRUE(store_->append_outbox("c1", "small", store::Bytes(3, 3)));
  for (int pass = 0; pass < 2; ++pass) {
    auto listed = run(sink_.pending_batches());
    ASSERT_TRUE(listed) << pass;
    std::vector<std::string> ids;
    for (const auto& [id, bytes] : *listed) ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<std::string>{"at-cap", "small"})) << pass;
    auto flagged = store_->load_outbox_for_checkpoint("c1").value();
    ASSERT_EQ(flagged.size(), 1u) << pass;
    EXPECT_EQ(flagged[0].batch_id, "past-cap");
  }
}

TEST_F(ChatSyncSinkTest, RowsMoveTheCursorUnlessParkedOnMissingChanges) {
  crdt::Document writer;
  writer.get_list("messages").push(crdt::Value(std::string("one")));
  writer.commit();
  const crdt::Counter first_end = writer.next_counter();
  writer.get_list("messages").push(crdt::Value(std::string("two")));
  writer.commit();
  const std::string first = writer.export_updates(writer.peer_id(), 0, first_end).value();
  const std::string second =
      writer.export_updates(writer.peer_id(), first_end, writer.next_counter()).value();

  // Out of order: the later row waits for the earlier one and asks for a repair.
  EXPECT_TRUE(run(sink_.import_row(second, 8)));
  EXPECT_EQ(state_->cursor(), 0u);
  EXPECT_FALSE(run(sink_.import_row(first, 7)));
  EXPECT_EQ(state_->cursor(), 7u);
  EXPECT_FALSE(run(sink_.import_replay_row(second, 8)));
  EXPECT_EQ(state_->cursor(), 8u);
  EXPECT_TRUE(doc_->document().covers(writer.version()));
  // A row that does not import is skipped for good: the cursor moves past it.
  EXPECT_FALSE(run(sink_.import_row("not a row", 12)));
  EXPECT_EQ(state_->cursor(), 12u);
  EXPECT_EQ(saved_cursor(), 12u);
}

TEST_F(ChatSyncSinkTest, CursorMovesMarkTheChatChangedAsEachOperationSays) {
  sink_.reset_synced_seq(5);
  EXPECT_EQ(saved_cursor(), 5u);
  clear_saved();
  sink_.reset_synced_seq(5);  // the same value marks nothing
  EXPECT_EQ(saved_cursor(), std::nullopt);
  sink_.advance_synced_seq(3);  // lower: the cursor stays, the chat is marked all the same
  EXPECT_EQ(state_->cursor(), 5u);
  EXPECT_EQ(saved_cursor(), 5u);
  sink_.reset_synced_seq(2);  // a set may move it back
  EXPECT_EQ(state_->cursor(), 2u);
}

TEST_F(ChatSyncSinkTest, TheRoomsVersionIsCoveredOnlyWhenTheDocumentHoldsAllOfIt) {
  const crdt::VersionVector mine = doc_->document().version();
  ASSERT_FALSE(mine.empty());
  crdt::VersionVector ahead = mine;
  ahead.set(doc_->document().peer_id(), mine.get(doc_->document().peer_id()) + 1);
  crdt::VersionVector other;
  other.set(doc_->document().peer_id() + 1, 1);
  struct Case {
    const char* name;
    std::string encoded;
    bool covered;
  };
  for (const auto& c :
       {Case{"unreadable", "\xff", false}, Case{"empty", crdt::VersionVector{}.encode(), false},
        Case{"equal", mine.encode(), true}, Case{"one counter ahead", ahead.encode(), false},
        Case{"another peer", other.encode(), false}}) {
    EXPECT_EQ(sink_.frontier_covered(c.encoded), c.covered) << c.name;
  }
  entry_.reset();  // evicted: nothing to fetch
  EXPECT_TRUE(sink_.frontier_covered(crdt::VersionVector{}.encode()));
}

}  // namespace
// The room gets the sink's failures as the sink's own values, each shown with its own text.
TEST_F(OutboxWriterTest, TheSinkHandsItsOwnErrorsWhole) {
  auto entry =
      std::make_shared<dochost::OpenChatDoc>(io_.get_executor(), "c1", doc_, dochost::QueueList{});
  entry->sync_state = state_;
  auto appender = std::make_shared<OutboxAppender>(store_, "c1");
  ChatSyncSink sink(entry, store_, appender);
  auto run = [&](boost::asio::awaitable<sync::chat_room::Status> step) {
    auto done = boost::asio::co_spawn(io_, std::move(step), boost::asio::use_future);
    io_.restart();
    io_.run();
    return done.get();
  };
  refuse("1");
  struct Case {
    const char* name;
    std::function<boost::asio::awaitable<sync::chat_room::Status>()> step;
    SinkError::Case which;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"outbox insert", [&] { return sink.append_outbox("b1", "1"); }, SinkError::Case::Outbox,
       "sqlite: disk full"},
      {"unreadable checkpoint", [&] { return sink.import_checkpoint("not a document", 3); },
       SinkError::Case::CheckpointImport, "checkpoint import: "},
      {"evicted chat",
       [&] {
         entry.reset();
         return sink.import_checkpoint("not a document", 3);
       },
       SinkError::Case::Evicted, "doc evicted"},
  };
  for (const auto& c : cases) {
    auto done = run(c.step());
    ASSERT_FALSE(done) << c.name;
    const auto* error = done.error().get_if<SinkError>();
    ASSERT_NE(error, nullptr) << c.name;
    EXPECT_EQ(error->which, c.which) << c.name;
    EXPECT_EQ(done.error().display().rfind(c.text, 0), 0u)
        << c.name << ": " << done.error().display();
    EXPECT_EQ(done.error().display(), to_string(*error)) << c.name;
  }
}

}  // namespace rovedizi::chat_sync

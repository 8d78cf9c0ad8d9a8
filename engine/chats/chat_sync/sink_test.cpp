// The chat room sink over a real store and document: which outbox batches go out as rows, how
// received rows and checkpoints move the room cursor, and the room's version check.

#include "engine/chats/chat_sync/sink.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "chat_doc/meta.h"
#include "crdt/document.h"
#include "crdt/version.h"
#include "store/docs_store.h"
#include "store/testing/temp_store.h"
#include "util/sqlite.h"

namespace rovedizi::chat_sync {
namespace {

class ChatSyncSinkTest : public ::testing::Test {
 protected:
  store::testing::TempDir dir_;
  std::shared_ptr<store::DocsStore> store_ = store::DocsStore::open(dir_.db()).value();
  boost::asio::io_context io_;
  chat_doc::ChatDocPtr doc_ = chat_doc::schema::write_schema_version("c1").value();
  // No snapshot worker: every change marking saves the snapshot with its cursor at once.
  std::shared_ptr<dochost::ChatSyncState> state_ =
      dochost::ChatSyncState::create(doc_, store_, "c1", 0, false, nullptr, io_.get_executor());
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
  EXPECT_FALSE(run(sink_.import_replayed_row(second, 8)));
  EXPECT_EQ(state_->cursor(), 8u);
  EXPECT_TRUE(doc_->document().covers(writer.version()));
  // A row that does not import is skipped for good: the cursor moves past it.
  EXPECT_FALSE(run(sink_.import_row("not a row", 12)));
  EXPECT_EQ(state_->cursor(), 12u);
  EXPECT_EQ(saved_cursor(), 12u);
}

TEST_F(ChatSyncSinkTest, CursorMovesMarkTheChatChangedAsEachOperationSays) {
  sink_.set_cursor(5);
  EXPECT_EQ(saved_cursor(), 5u);
  clear_saved();
  sink_.set_cursor(5);  // the same value marks nothing
  EXPECT_EQ(saved_cursor(), std::nullopt);
  sink_.advance_cursor(3);  // lower: the cursor stays, the chat is marked all the same
  EXPECT_EQ(state_->cursor(), 5u);
  EXPECT_EQ(saved_cursor(), 5u);
  sink_.set_cursor(2);  // a set may move it back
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
    EXPECT_EQ(sink_.covers_frontier(c.encoded), c.covered) << c.name;
  }
  entry_.reset();  // evicted: nothing to fetch
  EXPECT_TRUE(sink_.covers_frontier(crdt::VersionVector{}.encode()));
}

}  // namespace
}  // namespace rovedizi::chat_sync

#include "engine/chats/dochost/chat_sync_state.h"

#include <atomic>

#include <gtest/gtest.h>

#include "chat_doc/meta.h"
#include "engine/chats/dochost/command_exec.h"
#include "engine/chats/dochost/testing/host_fixture.h"
#include "util/task_tracker.h"

namespace rovedizi::dochost {
namespace {

class ChatSyncStateTest : public testing::HostFixture {
 protected:
  chat_doc::ChatDocPtr doc_ = chat_doc::schema::write_schema_version("c1").value();
  util::TaskTracker tracker_{io_.get_executor()};

  void TearDown() override {
    tracker_.cancel();
    HostFixture::TearDown();
  }
  std::shared_ptr<ChatSyncState> state(std::uint64_t cursor, bool with_worker) {
    const bool verified = ChatSyncState::read_cursor_verified(*store_, "c1");
    return ChatSyncState::create(doc_, store_, "c1", cursor, verified,
                                 with_worker ? &tracker_ : nullptr, io_.get_executor());
  }
};

TEST_F(ChatSyncStateTest, CursorIsKeptOnlyWhenTheStoredRowWasVerified) {
  EXPECT_EQ(state(42, false)->cursor(), 0u);
  ASSERT_TRUE(store_->save_snapshot_verified("c1", store::testing::bytes("x"), 7, 2));
  auto verified = state(42, false);
  EXPECT_TRUE(verified->cursor_verified());
  EXPECT_EQ(verified->cursor(), 42u);
}

TEST_F(ChatSyncStateTest, WorkerSavesChangesAsOneVerifiedChatSyncRow) {
  auto s = state(0, true);
  ASSERT_TRUE(write_user_message(*doc_, "m1", "hi", 1, "device-a").value());
  for (int i = 0; i < 10; ++i) s->mark_dirty(false);
  EXPECT_TRUE(s->dirty());
  ASSERT_TRUE(run_until([&] { return !s->dirty(); }));
  EXPECT_EQ(store_->snapshot_epoch("c1").value(), 2u);
  EXPECT_TRUE(store_->cursor_verified("c1").value());
  EXPECT_GT(s->snapshot_size(), 0u);
}

TEST_F(ChatSyncStateTest, AChangeMadeWhileAWindowsSaveRunsIsSavedToo) {
  auto s = state(0, true);
  ASSERT_TRUE(write_user_message(*doc_, "m1", "hi", 1, "device-a").value());
  std::atomic<int> saves{0};
  s->set_save_with_outbox([&](const ChatSyncState::SnapshotWrite& write) {
    // A change that comes while the first save runs, after it read what it saves.
    if (saves.fetch_add(1) == 0) s->mark_dirty(false);
    return ChatSyncState::write_alone(write);
  });
  s->mark_dirty(false);  // no flush: the first save waits for its window to end
  ASSERT_TRUE(run_until([&] { return saves.load() >= 2 && !s->dirty(); }));
}

// A failed save leaves the change unsaved, and the worker tries again by itself: no later change
// is needed to get it stored.
TEST_F(ChatSyncStateTest, AFailedSaveIsRetriedWithoutAnotherChange) {
  auto s = state(0, true);
  ASSERT_TRUE(write_user_message(*doc_, "m1", "hi", 1, "device-a").value());
  std::atomic<int> saves{0};
  s->set_save_with_outbox(
      [&](const ChatSyncState::SnapshotWrite& write) -> std::expected<void, engine::EngineError> {
        if (saves.fetch_add(1) < 2)
          return std::unexpected(engine::EngineError::unavailable("disk full"));
        return ChatSyncState::write_alone(write);
      });
  s->mark_dirty(true);
  ASSERT_TRUE(run_until([&] { return !s->dirty(); }));
  EXPECT_EQ(saves.load(), 3);
  EXPECT_TRUE(store_->snapshot_exists("c1").value());
}

// The worker ends once the document it saves is gone, though its state is still held.
TEST_F(ChatSyncStateTest, TheWorkerEndsWhenItsDocumentIsGone) {
  auto s = state(0, true);
  EXPECT_EQ(tracker_.size(), 1u);
  doc_.reset();
  s->mark_dirty(true);
  ASSERT_TRUE(run_until([&] { return tracker_.size() == 0; }));
  EXPECT_FALSE(store_->snapshot_exists("c1").value());
}

TEST_F(ChatSyncStateTest, AWorkerSavesOnlyWhileItHoldsTheStoresWriteGate) {
  auto s = state(0, true);
  ASSERT_TRUE(write_user_message(*doc_, "m1", "hi", 1, "device-a").value());
  auto held = store_->write_gate().try_lock();
  ASSERT_TRUE(held.has_value());
  s->mark_dirty(true);  // a flush: the worker goes straight for the gate
  // Everything ready has run: the worker waits for the gate, with no save under way.
  while (io_.poll() > 0) {
  }
  EXPECT_TRUE(s->dirty());
  EXPECT_FALSE(store_->snapshot_exists("c1").value());
  held.reset();
  ASSERT_TRUE(run_until([&] { return !s->dirty(); }));
  EXPECT_TRUE(store_->snapshot_exists("c1").value());
  EXPECT_FALSE(store_->write_gate().locked());  // given back once the save ended
}

TEST_F(ChatSyncStateTest, CursorWritersMarkChangesAsSpecified) {
  auto s = state(0, false);  // no worker: every change saves at once
  s->set_cursor(0);
  EXPECT_FALSE(store_->snapshot_exists("c1").value());
  s->set_cursor(5);
  EXPECT_EQ(store_->snapshot_cursor("c1").value(), 5);
  s->raise_cursor(3, false);
  EXPECT_EQ(s->cursor(), 5u);
  s->raise_cursor(9, true);
  EXPECT_EQ(store_->snapshot_cursor("c1").value(), 9);
}

TEST_F(ChatSyncStateTest, PersistNowAfterASaveWritesNothing) {
  auto s = state(0, false);
  s->mark_dirty(false);
  ASSERT_TRUE(store_->delete_doc("c1"));
  EXPECT_TRUE(s->persist_now());
  EXPECT_FALSE(store_->snapshot_exists("c1").value());
}

}  // namespace
}  // namespace rovedizi::dochost

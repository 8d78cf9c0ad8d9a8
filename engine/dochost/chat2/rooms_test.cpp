// The chat sync rooms inside a document host, without an edge server that answers: an opened
// synced chat waits, takes a slot at the next tick, and reports itself through its sync view.

#include "engine/dochost/chat2/rooms.h"

#include <gtest/gtest.h>

#include "engine/dochost/command_exec.h"
#include "engine/dochost/sync_status.h"
#include "engine/dochost/testing/host_fixture.h"

namespace rovedizi::dochost::chat2 {
namespace {

namespace asio = boost::asio;

class Chat2RoomsTest : public testing::HostFixture {
 protected:
  std::shared_ptr<Chat2Rooms> rooms_;

  DocHostOptions options() override {
    auto o = HostFixture::options();
    Chat2Settings settings;
    settings.edge_base = "http://127.0.0.1:9";
    settings.device_id = "device-a";
    settings.tokens = []() -> asio::awaitable<std::expected<std::string, sync::ChatClientError>> {
      co_return std::unexpected(sync::ChatClientError::auth("signed out"));
    };
    settings.store = store_;
    settings.tick = std::chrono::milliseconds(10);
    rooms_ = std::make_shared<Chat2Rooms>(io_.get_executor(), std::move(settings));
    o.chat2_opened = [rooms = rooms_](const OpenChatDocPtr& entry) { rooms->opened(entry); };
    return o;
  }
  void TearDown() override {
    run(rooms_->stop());
    HostFixture::TearDown();
  }
};

TEST_F(Chat2RoomsTest, AnOpenedSyncedChatWaitsThenTakesASlotAndReportsItsRoom) {
  auto entry = open("c1");
  ASSERT_TRUE(entry->sync_view);
  auto view = entry->sync_view();
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->waiting);
  EXPECT_FALSE(view->room_active);

  ASSERT_TRUE(run_until([&] {
    auto v = entry->sync_view();
    return v && v->room_active && v->room;
  }));
  EXPECT_EQ(rooms_->admitted(), 1u);
  auto reply = run(handle_sync_status(*host_)).value();
  const auto& chat = reply.at("chats").at(0);
  EXPECT_EQ(chat.at("chat"), "c1");
  EXPECT_EQ(chat.at("state"), "connecting");  // admitted, its room not up
  EXPECT_TRUE(chat.at("room").is_object());
  EXPECT_EQ(reply.at("resources").at("retainedBy").at("connections"), 1);

  // A local change reaches the durable outbox through the room's ordered insert.
  ASSERT_TRUE(write_user_message(*entry->doc, "m1", "hello", 1, "device-a").value());
  ASSERT_TRUE(run_until([&] {
    auto store = store_;
    return store->outbox_nonempty("c1").value_or(false);
  }));
  ASSERT_TRUE(run_until([&] {
    auto v = entry->sync_view();
    return v && v->room && v->room->pending_pushes >= 1;
  }));
  // An admitted chat stays open in the cache.
  EXPECT_TRUE(run(host_->is_doc_pinned(entry)));
}

}  // namespace
}  // namespace rovedizi::dochost::chat2

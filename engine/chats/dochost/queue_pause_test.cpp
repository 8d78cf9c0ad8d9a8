// When a chat's queue waits for an explicit send: after a restart, not after an eviction.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "chat_doc/queue.h"
#include "engine/chats/dochost/queued_send.h"
#include "engine/chats/dochost/testing/host_fixture.h"
#include "engine/dispatch/chat_handlers.h"
#include "engine/dispatch/queue_actions.h"
#include "util/testing/run_until_idle.h"

namespace rovedizi::dochost {
namespace {

class QueuePauseTest : public testing::HostFixture {
 protected:
  DocHostOptions options() override {
    DocHostOptions o = HostFixture::options();
    o.max_open = max_open_;
    return o;
  }
  std::string queue_text(const std::string& chat, const std::string& text) {
    rpc_types::QueueMessageParams p;
    p.chatId = chat;
    p.text = text;
    return std::string(run(dispatch::handle_queue_message(*host_, p)).value().at("id").as_string());
  }
  void restart() {
    run(host_->shutdown());
    host_ = std::make_unique<DocHost>(io_.get_executor(), options());
    host_->wire_sessions(&sessions_);
  }

  std::size_t max_open_ = 12;
};

TEST_F(QueuePauseTest, QueueFoundAfterARestartWaitsForSendNow) {
  sessions_.status["c1"] = SessionStatus::Working;
  const std::string a = queue_text("c1", "one");
  const std::string b = queue_text("c1", "two");
  restart();
  sessions_.status["c1"] = SessionStatus::Idle;
  auto entry = open("c1");
  EXPECT_TRUE(entry->queued_send_pending.load());
  ASSERT_TRUE(util::testing::run_until_idle(io_));
  run(send_queued_row(*host_, entry));
  EXPECT_TRUE(sessions_.turns.empty());
  auto sent = run(dispatch::handle_send_queued_message_now(*host_, {"c1", a, {}, {}}));
  ASSERT_TRUE(sent);
  ASSERT_EQ(sessions_.turns.size(), 1u);
  EXPECT_EQ(sessions_.turns[0].message_id, a);
  EXPECT_FALSE(entry->queued_send_pending.load());
  // The queue goes on by itself from here: the next message runs when the turn ends.
  run(send_queued_row(*host_, entry));
  ASSERT_EQ(sessions_.turns.size(), 2u);
  EXPECT_EQ(sessions_.turns[1].message_id, b);
}

// Regression: a chat evicted from the cache reopened like a chat after a restart, with its
// waiting queue paused, so its messages were never sent on their own.
TEST_F(QueuePauseTest, EvictedChatReopensWithItsQueueRunning) {
  host_.reset();
  max_open_ = 1;
  host_ = std::make_unique<DocHost>(io_.get_executor(), options());
  host_->wire_sessions(&sessions_);
  sessions_.status["c1"] = SessionStatus::Working;
  const std::string a = queue_text("c1", "one");
  ASSERT_FALSE(open("c1")->queued_send_pending.load());
  open("c2");  // the second open evicts c1, which nobody holds
  ASSERT_TRUE(run_until([&] { return !host_->is_open("c1"); }));
  sessions_.status["c1"] = SessionStatus::Idle;
  auto entry = open("c1");
  EXPECT_FALSE(entry->queued_send_pending.load());
  ASSERT_TRUE(run_until([&] { return sessions_.turns.size() == 1; }));
  EXPECT_EQ(sessions_.turns[0].message_id, a);
}

}  // namespace
}  // namespace rovedizi::dochost

// Two real engines in the development scope: A hosts chats, B follows them. Messages B
// acknowledged while its chat rooms were out of reach wait in B's durable outbox; when B is
// killed and started again, B's sync admission takes those chats up by itself (nobody opens them
// on B) and A gets each message once. A message B refused because its save failed, with B
// killed before it could store anything more, is gone after B's restart and never reaches A.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "tests/testing/engine_process.h"
#include "tests/testing/fake_edge.h"
#include "tests/testing/synced_engines.h"

namespace rovedizi::tests {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The rows of `chat` in the durable outbox of the engine whose data folder is `data_dir`
// (readable while it runs or after it died); -1 when the store cannot be read.
int outbox_rows(const std::filesystem::path& data_dir, const std::string& chat) {
  auto file = find_file(data_dir, "docs.sqlite3");
  if (file.empty()) return -1;
  sqlite3* db = nullptr;
  int rows = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM chat_outbox WHERE doc_id = ?1", -1, &stmt,
                           nullptr) == SQLITE_OK) {
      sqlite3_bind_text(stmt, 1, chat.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(stmt) == SQLITE_ROW) rows = sqlite3_column_int(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return rows;
}

class FollowerOutbox : public SyncedEngines {
 protected:
  // The engines say when they evict a document.
  FollowerOutbox() { log_level_ = "debug"; }
  // B gone at once, as a crash or a power cut ends it.
  void kill_b() {
    b_->child().signal(SIGKILL);
    b_->child().wait();
    b_.reset();
  }
};

// More chats than B keeps open hold acknowledged messages in B's outbox when B is killed; B
// starts again with its rooms still out of reach, and every one of them is admitted although
// nothing opens them on B: each takes its room as it opens, so no eviction closes one first. Once
// the rooms are reachable, A runs each message once and B's outbox empties.
TEST_F(FollowerOutbox, AKilledFollowersAcknowledgedMessagesReachTheHostWithoutTheChatsOpened) {
  const std::string b_id = b_->device_id();
  // B's chat rooms are out of reach (sockets and rows refused): what B acknowledges stays in its
  // outbox.
  edge_->configure({{"refuseChatDevices", json::array{json::value(b_id)}}});
  std::vector<std::string> chats;
  for (int i = 10; i < 26; ++i) chats.push_back("c-out-" + std::to_string(i));
  for (const auto& chat : chats) ASSERT_NO_FATAL_FAILURE(create_chat(*a_, chat));
  ASSERT_TRUE(app::testing::eventually(
      [&] {
        const std::string listed = run(first_item_of(b_->port(), b_->token(), "WatchChats"));
        for (const auto& chat : chats) {
          if (listed.find("\"" + chat + "\"") == std::string::npos) return false;
        }
        return true;
      },
      60s));
  for (const auto& chat : chats) {
    const std::string reply =
        call(*b_, "QueueMessage", json::object{{"chatId", chat}, {"text", "kept in " + chat}});
    ASSERT_NE(reply.find("\"id\""), std::string::npos) << reply;
    EXPECT_GT(outbox_rows(b_->data_dir(), chat), 0) << chat;
  }
  kill_b();

  // Back, the rooms still refused, and nothing opens the chats on B: each is admitted.
  b_ = start(dir_b_);
  ASSERT_TRUE(b_->listening()) << b_->child().err();
  ASSERT_TRUE(app::testing::eventually(
      [&] {
        const std::string log = b_->child().err();
        for (const auto& chat : chats) {
          if (log.find("chat2 room admitted chat=" + chat + "\n") == std::string::npos)
            return false;
        }
        return true;
      },
      60s))
      << b_->child().err();
  EXPECT_EQ(b_->child().err().find("doc evicted (LRU) chat=c-out-"), std::string::npos)
      << b_->child().err();

  // The rooms reachable: A gets every message and runs it once.
  edge_->configure({});
  for (const auto& chat : chats) {
    const std::string text = "\"kept in " + chat + "\"";
    ASSERT_TRUE(app::testing::eventually(
        [&] {
          const std::string on_a = transcript(*a_, chat);
          return on_a.find(text) != std::string::npos &&
                 occurrences(on_a, "\"status\":\"complete\"") >= 2;
        },
        120s))
        << chat << ": " << transcript(*a_, chat);
    const std::string on_a = transcript(*a_, chat);
    EXPECT_EQ(occurrences(on_a, text), 1u) << on_a;
  }
  for (const auto& chat : chats) {
    EXPECT_TRUE(
        app::testing::eventually([&] { return outbox_rows(b_->data_dir(), chat) == 0; }, 60s))
        << chat << " rows=" << outbox_rows(b_->data_dir(), chat);
  }
}

// B's disk fills inside the save of a message (after its outbox rows, before its snapshot, in
// one transaction) and B is killed before it can store anything more. The refused message is in
// neither B's outbox nor its document after the restart, so it never reaches A; B's next message
// runs on A once.
TEST_F(FollowerOutbox, AMessageRefusedInsideItsSaveStaysRefusedAfterAKill) {
  create_chat(*a_, "c-refused");
  ASSERT_NE(call(*a_, "QueueMessage", json::object{{"chatId", "c-refused"}, {"text", "from A"}})
                .find("\"id\""),
            std::string::npos);
  const std::filesystem::path full = dir_b_.path() / "disk-full";
  kill_b();
  extra_env_["ROVEDIZI_TEST_FAIL_WRITES"] = full.string();
  extra_env_["ROVEDIZI_TEST_FAIL_WRITES_FROM"] = "chat-snapshot-after-outbox";
  b_ = start(dir_b_);
  extra_env_.clear();
  ASSERT_TRUE(b_->listening()) << b_->child().err();
  ASSERT_TRUE(app::testing::eventually(
      [&] { return transcript(*b_, "c-refused").find("from A") != std::string::npos; }, 90s))
      << transcript(*b_, "c-refused");
  // Everything B had to send has reached the room.
  ASSERT_TRUE(
      app::testing::eventually([&] { return outbox_rows(b_->data_dir(), "c-refused") == 0; }, 60s));

  std::ofstream(full).put('x');
  const std::string reply =
      call(*b_, "QueueMessage", json::object{{"chatId", "c-refused"}, {"text", "refused"}});
  EXPECT_NE(reply.find("database or disk is full"), std::string::npos) << reply;
  kill_b();
  EXPECT_EQ(outbox_rows(dir_b_.path() / "data", "c-refused"), 0);
  std::filesystem::remove(full);

  b_ = start(dir_b_);
  ASSERT_TRUE(b_->listening()) << b_->child().err();
  // The chat's row may not have been saved before the kill: B knows the chat again once its
  // registry room has brought the row back, and shows A's message.
  ASSERT_TRUE(app::testing::eventually(
      [&] { return transcript(*b_, "c-refused").find("from A") != std::string::npos; }, 90s))
      << transcript(*b_, "c-refused");
  EXPECT_EQ(run(first_item_of(b_->port(), b_->token(), "WatchQueue",
                              json::object{{"chatId", "c-refused"}}))
                .find("refused"),
            std::string::npos);
  const std::string stored =
      call(*b_, "QueueMessage", json::object{{"chatId", "c-refused"}, {"text", "stored"}});
  ASSERT_NE(stored.find("\"id\""), std::string::npos) << stored;
  ASSERT_TRUE(app::testing::eventually(
      [&] {
        const std::string on_a = transcript(*a_, "c-refused");
        return on_a.find("\"stored\"") != std::string::npos &&
               occurrences(on_a, "\"status\":\"complete\"") >= 4;
      },
      90s))
      << transcript(*a_, "c-refused");
  const std::string on_a = transcript(*a_, "c-refused");
  EXPECT_EQ(on_a.find("refused"), std::string::npos) << on_a;
  EXPECT_EQ(occurrences(on_a, "\"stored\""), 1u) << on_a;
  EXPECT_EQ(transcript(*b_, "c-refused").find("\"refused\""), std::string::npos);
}

}  // namespace
}  // namespace rovedizi::tests

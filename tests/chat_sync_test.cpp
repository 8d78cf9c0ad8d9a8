// Two real engines in the development scope share a chat through the fake edge's chat room: A
// hosts the chat and pushes its transcript, B's viewer joins with the host's id and shows it,
// and B's queued message runs once on A and comes back to B; B's idle room closes and opens
// again for B's next message; A's idle room closes too, and B's next message wakes A through the
// edge's nudge. When the edge forgets A's room, A seeds it with a checkpoint of the whole chat,
// and a new engine of the account starts from that checkpoint, resuming its download when the
// body breaks off. A's chat publishes its transcript summary as the room's tail.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "tests/testing/engine_process.h"
#include "tests/testing/fake_edge.h"
#include "tests/testing/rpc_calls.h"
#include "tests/testing/synced_engines.h"
#include "util/json_write.h"

namespace rovedizi::tests {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

class ChatSync : public SyncedEngines {
 protected:
  // The chat's entry of SyncStatus ({"chat","room","state"}), or null when it is not listed.
  static json::value sync_entry(RunningEngine& e, const std::string& chat) {
    auto reply = json::parse(call(e, "SyncStatus", nullptr));
    for (const auto& entry : reply.at("chats").as_array()) {
      if (entry.at("chat") == json::value(chat)) return entry;
    }
    return nullptr;
  }
  // The room sockets the fake saw for `chat`: (device, hostDevice or "").
  std::vector<std::pair<std::string, std::string>> joins(const std::string& chat) const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : edge_->requests("/chat2/" + chat + "/ws")) {
      if (r.at("method") != "GET") continue;
      const auto& body = r.at("body").as_object();
      const auto& host = body.at("hostDevice");
      out.emplace_back(std::string(body.at("device").as_string()),
                       host.is_string() ? std::string(host.as_string()) : std::string());
    }
    return out;
  }
  // The frames of one kind the room received for `chat`, headers only.
  std::vector<json::object> frames(const std::string& chat, int kind) const {
    std::vector<json::object> out;
    for (const auto& r : edge_->requests("/chat2/" + chat + "/ws")) {
      if (r.at("method") != "WS") continue;
      const auto& body = r.at("body").as_object();
      if (body.at("kind").to_number<int>() == kind) out.push_back(body.at("header").as_object());
    }
    return out;
  }
};

TEST_F(ChatSync, HostPushesViewerSeesAndAQueuedMessageRunsOnceOnTheHost) {
  const std::string a_id = a_->device_id();
  const std::string b_id = b_->device_id();
  create_chat(*a_, "c-room");
  ASSERT_EQ(call(*a_, "QueueMessage", json::parse(R"({"chatId":"c-room","text":"hello from A"})"))
                .find("\"id\""),
            1u);
  // A joins its room with its own id, says hello with its cursor and pushes its batches.
  ASSERT_TRUE(app::testing::eventually(
      [&] {
        for (const auto& [device, host] : joins("c-room")) {
          if (device == a_id && host.empty()) return true;
        }
        return false;
      },
      60s));
  ASSERT_TRUE(app::testing::eventually([&] { return !frames("c-room", 6).empty(); }, 60s));
  for (const auto& hello : frames("c-room", 1)) {
    EXPECT_TRUE(hello.at("cursor").is_number());
    EXPECT_EQ(hello.at("device"), json::value(a_id));
  }
  for (const auto& push : frames("c-room", 6)) {
    EXPECT_EQ(push.at("batchId").as_string().size(), 36u);
  }

  // B's viewer joins with the host's id and shows A's transcript.
  ASSERT_TRUE(app::testing::eventually(
      [&] { return transcript(*b_, "c-room").find("hello from A") != std::string::npos; }, 90s))
      << transcript(*b_, "c-room");
  // The edge records B's join when B's room connects, which may come after B first shows the
  // transcript: wait for it.
  auto b_joined_a = [&] {
    bool joined = false;
    for (const auto& [device, host] : joins("c-room")) {
      if (device == b_id) joined = host == a_id;
    }
    return joined;
  };
  EXPECT_TRUE(app::testing::eventually(b_joined_a, 30s));

  // ProbeSync on the follower nudges its open chat room to probe its connection.
  const auto probes_before = frames("c-room", 9).size();
  EXPECT_EQ(call(*b_, "ProbeSync", nullptr), "{}");
  EXPECT_TRUE(
      app::testing::eventually([&] { return frames("c-room", 9).size() > probes_before; }, 30s));

  // B's queued message runs on A, once, and B sees it.
  ASSERT_NE(call(*b_, "QueueMessage", json::parse(R"({"chatId":"c-room","text":"hello from B"})"))
                .find("\"id\""),
            std::string::npos);
  ASSERT_TRUE(app::testing::eventually(
      [&] { return transcript(*a_, "c-room").find("hello from B") != std::string::npos; }, 90s))
      << transcript(*a_, "c-room");
  ASSERT_TRUE(app::testing::eventually(
      [&] { return transcript(*b_, "c-room").find("hello from B") != std::string::npos; }, 90s));
  const std::string on_a = transcript(*a_, "c-room");
  EXPECT_EQ(occurrences(on_a, "\"hello from B\""), 1u) << on_a;
  EXPECT_EQ(a_->child().err().find("/ws?token="), std::string::npos) << "a room URL was logged";
  EXPECT_EQ(b_->child().err().find("/ws?token="), std::string::npos) << "a room URL was logged";

  // A nudge for the chat while A's room is up sends that room to catch up from its cursor once
  // more: a subscribe on the socket it has (beyond the one of any room joined meanwhile).
  const auto joins_before = joins("c-room").size();
  const auto subscribes_before = frames("c-room", 3).size();
  {
    std::ofstream out(edge_->folder / "nudge.json.tmp");
    out << json::serialize(json::object{{"device", a_id}, {"chatId", "c-room"}});
  }
  std::filesystem::rename(edge_->folder / "nudge.json.tmp", edge_->folder / "nudge.json");
  EXPECT_TRUE(app::testing::eventually(
      [&] {
        return frames("c-room", 3).size() - subscribes_before >
               joins("c-room").size() - joins_before;
      },
      30s));
}

// A message B's store refuses (a disk that fills inside its save, after the chat's outbox rows,
// before its snapshot) is answered with the error and never reaches the chat's host: nothing
// refused runs there, and what B sends once it can store again runs once.
TEST_F(ChatSync, AMessageTheFollowerRefusesNeverRunsOnTheHost) {
  create_chat(*a_, "c-full");
  ASSERT_NE(call(*a_, "QueueMessage", json::parse(R"({"chatId":"c-full","text":"from A"})"))
                .find("\"id\""),
            std::string::npos);
  const std::filesystem::path full = dir_b_.path() / "disk-full";
  b_.reset();
  extra_env_["ROVEDIZI_TEST_FAIL_WRITES"] = full.string();
  extra_env_["ROVEDIZI_TEST_FAIL_WRITES_FROM"] = "chat-snapshot-after-outbox";
  b_ = start(dir_b_);
  extra_env_.erase("ROVEDIZI_TEST_FAIL_WRITES");
  extra_env_.erase("ROVEDIZI_TEST_FAIL_WRITES_FROM");
  ASSERT_TRUE(b_->listening()) << b_->child().err();
  ASSERT_TRUE(app::testing::eventually(
      [&] { return transcript(*b_, "c-full").find("from A") != std::string::npos; }, 90s))
      << transcript(*b_, "c-full");

  auto state = [&] {
    const auto entry = sync_entry(*b_, "c-full");
    return entry.is_object() ? std::string(entry.at("state").as_string()) : std::string();
  };
  const std::string kWriteFailed = "durable outbox write failed chat=c-full";
  for (int i = 0; i < 3; ++i) {
    std::ofstream(full).put('x');
    const std::string text = "refused " + std::to_string(i);
    const std::string reply =
        call(*b_, "QueueMessage", json::object{{"chatId", "c-full"}, {"text", text}});
    EXPECT_NE(reply.find("database or disk is full"), std::string::npos) << reply;
    // The disk stays full until B has met it again after the refusal: B holds the chat's
    // writes as failed and has tried one of them again since the answer.
    const std::size_t failed_before = occurrences(b_->child().err(), kWriteFailed);
    ASSERT_TRUE(app::testing::eventually(
        [&] {
          return state() == "storageError" &&
                 occurrences(b_->child().err(), kWriteFailed) > failed_before;
        },
        30s))
        << state();
    std::filesystem::remove(full);
    // B stores what it held once the disk has room again.
    ASSERT_TRUE(app::testing::eventually([&] { return state() != "storageError"; }, 30s));
  }
  ASSERT_NE(call(*b_, "QueueMessage", json::parse(R"({"chatId":"c-full","text":"stored"})"))
                .find("\"id\""),
            std::string::npos);
  ASSERT_TRUE(app::testing::eventually(
      [&] {
        const std::string on_a = transcript(*a_, "c-full");
        return on_a.find("\"stored\"") != std::string::npos &&
               occurrences(on_a, "\"status\":\"complete\"") >= 4;
      },
      90s))
      << transcript(*a_, "c-full");
  const std::string on_a = transcript(*a_, "c-full");
  EXPECT_EQ(on_a.find("refused"), std::string::npos) << on_a;
  EXPECT_EQ(occurrences(on_a, "\"stored\""), 1u) << on_a;
}

// B's room closes 10 s after B last used the chat, with no viewer. B's next message opens B's
// room again and runs once on A.
TEST_F(ChatSync, AViewersIdleRoomClosesAndItsNextMessageOpensItAgain) {
  const std::string b_id = b_->device_id();
  create_chat(*a_, "c-idle");
  ASSERT_NE(call(*a_, "QueueMessage", json::parse(R"({"chatId":"c-idle","text":"from A"})"))
                .find("\"id\""),
            std::string::npos);
  ASSERT_TRUE(app::testing::eventually(
      [&] { return transcript(*b_, "c-idle").find("from A") != std::string::npos; }, 90s));
  // B last used the chat in the read above; its room may close 10 s after that.
  const auto used_at = std::chrono::steady_clock::now();
  auto b_joins = [&] {
    std::size_t n = 0;
    for (const auto& [device, host] : joins("c-idle")) n += device == b_id ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(app::testing::eventually([&] { return b_joins() >= 1; }, 30s));
  const std::size_t joined = b_joins();
  // SyncStatus reads without using the chat: B's room is up, then closes once idle.
  ASSERT_TRUE(app::testing::eventually(
      [&] {
        auto entry = sync_entry(*b_, "c-idle");
        return entry.is_object() && entry.at("room").is_object() && entry.at("state") == "synced";
      },
      30s))
      << util::json_compact(sync_entry(*b_, "c-idle"));
  ASSERT_TRUE(app::testing::eventually(
      [&] {
        auto entry = sync_entry(*b_, "c-idle");
        return entry.is_object() && entry.at("room").is_null() && entry.at("state") == "local";
      },
      60s))
      << util::json_compact(sync_entry(*b_, "c-idle"));
  EXPECT_GE(std::chrono::steady_clock::now() - used_at, 5s) << "closed before it was idle";

  ASSERT_NE(call(*b_, "QueueMessage", json::parse(R"({"chatId":"c-idle","text":"from B"})"))
                .find("\"id\""),
            std::string::npos);
  ASSERT_TRUE(app::testing::eventually(
      [&] { return transcript(*a_, "c-idle").find("from B") != std::string::npos; }, 90s))
      << transcript(*a_, "c-idle");
  EXPECT_TRUE(app::testing::eventually([&] { return b_joins() > joined; }, 30s))
      << "B joined its room again";
  const std::string on_a = transcript(*a_, "c-idle");
  EXPECT_EQ(occurrences(on_a, "\"from B\""), 1u) << on_a;
}

// A, the host, closes its idle room too. B's next message asks the edge to nudge A; A's device
// room turns the nudge into a wake, A opens and admits the chat, runs the message once, and B
// sees the turn.
TEST_F(ChatSync, AHostsIdleRoomClosesAndBsMessageWakesIt) {
  const std::string a_id = a_->device_id();
  create_chat(*a_, "c-wake");
  ASSERT_NE(call(*a_, "QueueMessage", json::parse(R"({"chatId":"c-wake","text":"from A"})"))
                .find("\"id\""),
            std::string::npos);
  ASSERT_TRUE(app::testing::eventually(
      [&] { return transcript(*b_, "c-wake").find("from A") != std::string::npos; }, 90s));
  const std::string before = transcript(*b_, "c-wake");
  // Nobody views the chat on A: A's room closes once idle (SyncStatus does not use the chat).
  ASSERT_TRUE(app::testing::eventually(
      [&] {
        auto entry = sync_entry(*a_, "c-wake");
        return entry.is_object() && entry.at("room").is_null() && entry.at("state") == "local";
      },
      60s))
      << util::json_compact(sync_entry(*a_, "c-wake"));
  auto a_joins = [&] {
    std::size_t n = 0;
    for (const auto& [device, host] : joins("c-wake")) n += device == a_id ? 1 : 0;
    return n;
  };
  const std::size_t joined = a_joins();
  const std::string nudges = "/device/" + a_id + "/nudge";
  EXPECT_TRUE(edge_->requests(nudges).empty());

  ASSERT_NE(call(*b_, "QueueMessage", json::parse(R"({"chatId":"c-wake","text":"from B"})"))
                .find("\"id\""),
            std::string::npos);
  ASSERT_TRUE(app::testing::eventually([&] { return !edge_->requests(nudges).empty(); }, 30s));
  for (const auto& r : edge_->requests(nudges)) {
    EXPECT_EQ(r.at("method"), "POST");
    EXPECT_EQ(r.at("auth"), "Bearer");
    EXPECT_EQ(r.at("body"), (json::object{{"chatId", "c-wake"}}));
  }
  ASSERT_TRUE(app::testing::eventually([&] { return a_joins() > joined; }, 60s))
      << "A did not join its room again";
  ASSERT_TRUE(app::testing::eventually(
      [&] {
        const std::string now = transcript(*b_, "c-wake");
        return now.find("from B") != std::string::npos &&
               occurrences(now, R"("role":"assistant")") >
                   occurrences(before, R"("role":"assistant")");
      },
      90s))
      << transcript(*b_, "c-wake");
  EXPECT_EQ(occurrences(transcript(*b_, "c-wake"), "\"from B\""), 1u);
  const std::string on_a = transcript(*a_, "c-wake");
  EXPECT_EQ(occurrences(on_a, "\"from B\""), 1u) << on_a;
  EXPECT_EQ(b_->child().err().find("Bearer"), std::string::npos) << "a token was logged";
}

// A's room gets a checkpoint once it has rows and the chat has messages. When the edge forgets
// the room, A's room comes back (for A's next message) to a server without its rows and seeds
// it again with the whole chat, and an engine that never saw the chat starts from that checkpoint:
// the chat's rows are gone from the server.
TEST_F(ChatSync, AForgottenRoomIsSeededWithACheckpointANewDeviceStartsFrom) {
  ASSERT_NO_FATAL_FAILURE(create_chat(*a_, "c-seed"));
  ASSERT_NE(
      call(*a_, "QueueMessage", json::parse(R"({"chatId":"c-seed","text":"before the loss"})"))
          .find("\"id\""),
      std::string::npos);
  const auto posts = [&] {
    std::vector<json::object> out;
    for (const auto& r : edge_->requests("/chat2/c-seed/checkpoint?seqCovered=", true)) {
      if (r.at("method") == "POST") out.push_back(r);
    }
    return out;
  };
  ASSERT_TRUE(app::testing::eventually([&] { return !posts().empty(); }, 90s));
  const std::size_t before = posts().size();
  ASSERT_TRUE(app::testing::eventually(
      [&] { return occurrences(a_->child().err(), "chat2 checkpoint posted chat=c-seed") == 1; },
      30s));

  // The edge forgets the room while A's idle room is closed; A's next message brings the room
  // back with A's cursor ahead of the server's head.
  ASSERT_TRUE(app::testing::eventually(
      [&] { return a_->child().err().find("chat2 room closed chat=c-seed") != std::string::npos; },
      60s));
  std::ofstream(edge_->folder / "forget-c-seed") << "1";
  ASSERT_TRUE(app::testing::eventually(
      [&] { return !std::filesystem::exists(edge_->folder / "forget-c-seed"); }, 30s));
  ASSERT_NE(call(*a_, "QueueMessage", json::parse(R"({"chatId":"c-seed","text":"after the loss"})"))
                .find("\"id\""),
            std::string::npos);
  ASSERT_TRUE(app::testing::eventually([&] { return posts().size() > before; }, 90s))
      << a_->child().err();
  // Seeded as a reset room or as a room with rows and no checkpoint, whichever the room client
  // saw first (its HTTP pass may push the new rows before its socket says hello).
  EXPECT_TRUE(app::testing::eventually(
      [&] { return occurrences(a_->child().err(), "chat2 checkpoint posted chat=c-seed") >= 2; },
      30s));
  const auto post = posts().back();
  EXPECT_EQ(post.at("auth"), json::value("Bearer"));
  const auto& frontier = post.at("body").at("frontier");
  ASSERT_TRUE(frontier.is_string());
  EXPECT_FALSE(frontier.as_string().empty());
  const std::string path(post.at("path").as_string());
  const std::string seq = path.substr(path.find('=') + 1);
  EXPECT_FALSE(seq.empty());
  EXPECT_EQ(seq.find_first_not_of("0123456789"), std::string::npos) << path;

  // A third engine of the account starts from the checkpoint; its first download breaks off
  // after 10 bytes and the next asks for the rest.
  std::ofstream(edge_->folder / "break-checkpoint-c-seed") << "10";
  app::testing::TempDir dir_c;
  auto c = start(dir_c);
  ASSERT_TRUE(c->listening()) << c->child().err();
  ASSERT_TRUE(app::testing::eventually(
      [&] { return transcript(*c, "c-seed").find("before the loss") != std::string::npos; }, 120s))
      << c->child().err();
  // The transcript can show the message from the room's rows before the checkpoint's second
  // request reaches the edge's log, so the requests are waited for rather than read once.
  const auto asked = [&](std::string_view field, std::string_view value) {
    for (const auto& r : edge_->requests("/chat2/c-seed/checkpoint")) {
      if (r.at("method") == "GET" && r.at("body").at(field) == json::value(value)) return true;
    }
    return false;
  };
  EXPECT_TRUE(app::testing::eventually([&] { return asked("acceptEncoding", "identity"); }, 30s));
  EXPECT_FALSE(std::filesystem::exists(edge_->folder / "break-checkpoint-c-seed"));
  EXPECT_TRUE(app::testing::eventually([&] { return asked("range", "bytes=10-"); }, 30s))
      << c->child().err();
}

// The hosting device's chat holds its room while its turn runs: at its snapshot deadlines it
// PUTs the chat's transcript summary to the room's tail, with the bearer, as JSON.
TEST_F(ChatSync, AHostedChatsTailReachesTheEdgeWithItsSummary) {
  ASSERT_NO_FATAL_FAILURE(create_chat(*a_, "c-tail"));
  ASSERT_NE(call(*a_, "QueueMessage", json::parse(R"({"chatId":"c-tail","text":"tail of A"})"))
                .find("\"id\""),
            std::string::npos);
  // The newest tail holding the message and the agent's reply.
  const auto summary = [&]() -> json::value {
    json::value last = nullptr;
    for (const auto& r : edge_->requests("/chat2/c-tail/tail")) {
      if (r.at("method") != "PUT") continue;
      const std::string text = json::serialize(r.at("body"));
      if (text.find("tail of A") != std::string::npos &&
          text.find(R"("role":"assistant")") != std::string::npos) {
        last = r;
      }
    }
    return last;
  };
  ASSERT_TRUE(app::testing::eventually([&] { return summary().is_object(); }, 90s))
      << a_->child().err();
  const auto put = summary().as_object();
  EXPECT_EQ(put.at("auth"), json::value("Bearer"));
  EXPECT_EQ(put.at("body").at("contentType"), json::value("application/json"));
  const auto& tail = put.at("body").at("summary").as_object();
  EXPECT_EQ(tail.at("chatId"), json::value("c-tail"));
  EXPECT_EQ(tail.at("schemaVersion"), json::value(1));
  EXPECT_TRUE(tail.at("updatedAt").is_number());
  const auto& messages = tail.at("messages").as_array();
  EXPECT_EQ(tail.at("totalMessages").to_number<std::size_t>(), messages.size());
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages.front().at("role"), json::value("user"));
  EXPECT_EQ(messages.front().at("parts").at(0).at("text"), json::value("tail of A"));
  EXPECT_EQ(messages.back().at("role"), json::value("assistant"));
}

}  // namespace
}  // namespace rovedizi::tests

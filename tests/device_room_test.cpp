// Two real engines in the development scope reach each other through the fake edge's device
// room: each keeps its own room joined as host, a played client's calls get their answers
// addressed to it, echoes and nudges are answered, the device-only groups stay behind their
// gates, and B's call for A is relayed through A's room until A is gone.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <fstream>
#include <iostream>
#include <regex>

#include "tests/testing/engine_process.h"
#include "tests/testing/fake_edge.h"
#include "tests/testing/rpc_calls.h"
#include "tests/testing/synced_engines.h"

namespace rovedizi::tests {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

class DeviceRoom : public SyncedEngines {
 protected:
  DeviceRoom() { log_level_ = "debug"; }

  bool hosting(const std::string& device) const { return edge_->hosting(device); }
  json::object play(const std::string& device, json::array frames, int replies) {
    return edge_->play(device, std::move(frames), replies);
  }
  static json::object rpc_frame(const std::string& text) { return FakeEdge::rpc_frame(text); }

  // The nudgeAck frames A's host sent, as (s, payload).
  std::vector<std::pair<std::string, std::string>> acks(const std::string& device) const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : edge_->requests("/device/" + device + "/ws")) {
      if (r.at("method") != "WS") continue;
      const auto& body = r.at("body").as_object();
      if (body.at("role") != "host" || body.at("header").at("k") != "nudgeAck") continue;
      out.emplace_back(std::string(body.at("header").at("s").as_string()),
                       std::string(body.at("payload").as_string()));
    }
    return out;
  }

  void nudge(const std::string& device, const std::string& chat, std::optional<std::string> token) {
    json::object n{{"device", device}, {"chatId", chat}};
    if (token) n["token"] = *token;
    {
      std::ofstream out(edge_->folder / "nudge.json.tmp");
      out << json::serialize(n);
    }
    std::filesystem::rename(edge_->folder / "nudge.json.tmp", edge_->folder / "nudge.json");
    ASSERT_TRUE(app::testing::eventually(
        [&] { return !std::filesystem::exists(edge_->folder / "nudge.json"); }, 30s));
  }
};

TEST_F(DeviceRoom, HostAnswersClientsEchoesAndNudgesBehindTheDeviceOnlyGates) {
  const std::string a_id = a_->device_id();
  ASSERT_TRUE(app::testing::eventually([&] { return hosting(a_id); }, 60s));
  // The host's room URL: role, token, then nudgeAck=1.
  for (const auto& r : edge_->requests("/device/" + a_id + "/ws")) {
    if (r.at("method") != "GET") continue;
    const auto& body = r.at("body").as_object();
    EXPECT_EQ(body.at("role"), "host");
    EXPECT_EQ(body.at("nudgeAck"), "1");
    EXPECT_EQ(body.at("keys"), (json::array{"role", "token", "nudgeAck"}));
    EXPECT_EQ(r.at("auth"), "token");
  }

  // A client's call is answered to its connection; a device-only group is refused.
  auto played = play(a_id,
                     json::array{rpc_frame(R"({"id":7,"method":"LocalDevice"})"),
                                 rpc_frame(R"({"id":8,"method":"SimulatorsStatus"})")},
                     2);
  const auto& frames = played.at("frames").as_array();
  ASSERT_EQ(frames.size(), 2u) << json::serialize(played);
  std::map<std::int64_t, json::object> replies;
  for (const auto& f : frames) {
    EXPECT_EQ(f.at("header").at("to"), played.at("connId"));
    EXPECT_EQ(f.at("header").at("k"), "rpc");
    auto reply = json::parse(f.at("payload").as_string()).as_object();
    replies[reply.at("id").to_number<std::int64_t>()] = reply;
  }
  EXPECT_EQ(replies[7].at("ok").at("deviceId"), json::value(a_id)) << json::serialize(replies[7]);
  EXPECT_EQ(replies[8].at("err"), "Simulators are only available on the device itself")
      << json::serialize(replies[8]);

  // A malformed frame is skipped; the echo after it comes back byte for byte. (The fake reads
  // each character of the text as one byte, U+0000 to U+00FF: these are 00 FF ... 80.)
  const std::string bytes("\x00\xc3\xbf echo \xc2\x80", 11);
  played = play(a_id,
                json::array{json::object{{"raw", std::string("\x05{bad", 5)}},
                            json::object{{"k", "echo"}, {"payload", bytes}}},
                1);
  ASSERT_EQ(played.at("frames").as_array().size(), 1u) << json::serialize(played);
  const auto& echo = played.at("frames").as_array()[0];
  EXPECT_EQ(echo.at("header").at("k"), "echo");
  EXPECT_EQ(echo.at("header").at("to"), played.at("connId"));
  EXPECT_EQ(echo.at("payload"), json::value(bytes));
  // The skip is logged before the echo is answered, but the engine's log reaches this process
  // through its own pipe, which may come after the echo's frame.
  EXPECT_TRUE(app::testing::eventually(
      [&] {
        return a_->child().err().find("device-room: malformed frame — skipping") !=
               std::string::npos;
      },
      30s));

  // A nudge with a token is acknowledged with its payload; one without is admitted silently.
  nudge(a_id, "chat-quiet", std::nullopt);
  nudge(a_id, "*", "n-1");
  ASSERT_TRUE(app::testing::eventually([&] { return !acks(a_id).empty(); }, 30s));
  const auto got = acks(a_id);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "*");
  EXPECT_EQ(json::parse(got[0].second), json::parse(R"({"chatId":"*","token":"n-1"})"));
  EXPECT_EQ(a_->child().err().find("/ws?role="), std::string::npos) << "a room URL was logged";
}

TEST_F(DeviceRoom, CallsForAnotherDeviceAreRelayedThroughItsRoomUntilItIsGone) {
  const std::string a_id = a_->device_id();
  const std::string b_id = b_->device_id();
  ASSERT_TRUE(app::testing::eventually([&] { return hosting(a_id) && hosting(b_id); }, 60s));
  // B knows A as a device once the registry has synced.
  ASSERT_TRUE(app::testing::eventually(
      [&] {
        return run(first_item_of(b_->port(), b_->token(), "WatchDevices")).find(a_id) !=
               std::string::npos;
      },
      60s));
  const std::string local = call(*a_, "ListRepos", nullptr);
  std::string relayed;
  ASSERT_TRUE(app::testing::eventually(
      [&] {
        relayed = call(*b_, "ListRepos", json::object{{"targetDeviceId", a_id}});
        return !relayed.starts_with("error:");
      },
      60s))
      << relayed;
  EXPECT_EQ(json::parse(relayed), json::parse(local));

  // B joined A's room as a client with a fresh v4 connId and probed it with ListHarnesses.
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  bool joined = false;
  bool probed = false;
  for (const auto& r : edge_->requests("/device/" + a_id + "/ws")) {
    const auto& body = r.at("body").as_object();
    if (r.at("method") == "GET" && body.at("role") == "client") {
      joined = std::regex_match(std::string(body.at("connId").as_string()), v4);
      EXPECT_EQ(body.at("keys"), (json::array{"role", "connId", "token"}));
    }
    if (r.at("method") == "WS" && body.at("role") == "client" &&
        body.at("header").at("k") == "rpc") {
      auto frame = json::parse(body.at("payload").as_string()).as_object();
      if (frame.at("method") == "ListHarnesses")
        probed = frame.at("params") == json::parse(R"({"readinessProbe":true})");
    }
  }
  EXPECT_TRUE(joined);
  EXPECT_TRUE(probed);

  // With A gone the call fails as a transport error, the next one from the cool-down.
  a_->child().signal(SIGKILL);
  a_->child().wait();
  // (A call already on the dying link may fail as "connection closed" first.)
  const std::string cooling = "error: transport: peer " + a_id +
                              ": unreachable (backing off after 1 failed dials; retrying in ~";
  std::string previous;
  std::string reply;
  ASSERT_TRUE(app::testing::eventually(
      [&] {
        previous = reply;
        reply = call(*b_, "ListRepos", json::object{{"targetDeviceId", a_id}});
        return reply.starts_with(cooling);
      },
      90s))
      << reply;
  EXPECT_TRUE(previous.starts_with("error: transport: device room unreachable: ")) << previous;
  EXPECT_TRUE(std::regex_match(reply.substr(cooling.size()), std::regex("[1-5]s\\)"))) << reply;
  EXPECT_EQ(b_->child().err().find("/ws?role="), std::string::npos) << "a room URL was logged";
}

}  // namespace
}  // namespace rovedizi::tests

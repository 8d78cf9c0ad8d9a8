// The host session and the client links together through a relay standing in for the edge:
// calls over a ready link, one WebSocket for concurrent dials, nudges, the host leaving and
// signing out.
#include "sync/device_room/host.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include "registry/testing/log_capture.h"
#include "sync/device_room/links.h"
#include "sync/device_room/testing/relay.h"
#include "sync/device_room/testing/test_tokens.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::device_room {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using registry::testing::LogCapture;
using testing::Relay;
using testing::TestTokens;
using util::testing::run_until_complete;

// Answers the readiness probe and echoes "Echo"; everything else is unknown.
class TestService : public rpc::RpcService {
 public:
  asio::awaitable<rpc::RpcReply> call(std::string_view method, json::value params) override {
    if (method == "ListHarnesses")
      co_return rpc::RpcReply::value(json::object{{"harnesses", json::array{}}});
    if (method == "Echo") co_return rpc::RpcReply::value(std::move(params));
    co_return rpc::RpcReply::error(rpc::RpcClientError::unknown_method(std::string(method)));
  }
};

struct Room {
  asio::io_context io;
  Relay relay{io};
  std::shared_ptr<TestTokens> tokens = std::make_shared<TestTokens>(io.get_executor());
  util::TaskTracker tasks{io.get_executor()};
  std::vector<std::string> nudged;
  bool admit = true;

  void start_host(const std::string& device) {
    HostSettings settings;
    settings.edge_base = relay.base();
    settings.device_id = device;
    settings.tokens = tokens;
    settings.service = std::make_shared<TestService>();
    settings.nudge = [this](std::string chat) { return record_nudge(this, std::move(chat)); };
    settings.tasks = &tasks;
    tasks.spawn(run_host_session(std::move(settings)), "host session");
  }
  static asio::awaitable<bool> record_nudge(Room* room, std::string chat) {
    room->nudged.push_back(std::move(chat));
    co_return room->admit;
  }
  PeerLinksPtr links() {
    PeerLinksSettings settings;
    settings.edge_base = relay.base();
    settings.tokens = tokens;
    settings.attempt_spacing = 1ms;
    return std::make_shared<PeerLinks>(io.get_executor(), std::move(settings));
  }
  template <class F>
  bool run_until(F condition) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
      io.run_one_for(10ms);
      if (io.stopped()) io.restart();
    }
    return condition();
  }
  ~Room() {
    tasks.cancel();
    run_until([&] { return tasks.size() == 0; });
  }
};

using Client = std::shared_ptr<rpc::client::RpcClient>;

asio::awaitable<std::pair<std::string, std::string>> two_dials(PeerLinksPtr links) {
  using namespace asio::experimental::awaitable_operators;
  auto first = dial_peer(links, "host-1");
  auto second = dial_peer(links, "host-1");
  auto both = std::move(first) && std::move(second);
  auto [a, b] = co_await std::move(both);
  if (!a || !b) co_return std::pair{std::string("failed"), std::string()};
  co_return std::pair{std::string(a->get() == b->get() ? "same" : "different"), std::string()};
}

asio::awaitable<std::string> echo(PeerLinksPtr links, json::value params) {
  auto dialing = dial_peer(links, "host-1");
  auto client = co_await std::move(dialing);
  if (!client) co_return "dial: " + client.error().display();
  auto calling = (*client)->call_remote("Echo", std::move(params));
  auto reply = co_await std::move(calling);
  co_return reply ? json::serialize(*reply) : "call: " + reply.error().display();
}

TEST(DeviceRoomHost, ServesCallsOverOneLinkPerDevice) {
  const LogCapture logs;
  Room room;
  room.start_host("host-1");
  ASSERT_TRUE(room.run_until([&] { return room.relay.hosting("host-1"); }));
  auto links = room.links();
  EXPECT_EQ(run_until_complete(room.io, two_dials(links)).first, "same");
  EXPECT_EQ(room.relay.client_joins, 1);
  EXPECT_EQ(run_until_complete(room.io, echo(links, json::parse(R"({"x":[1,"two"]})"))),
            R"({"x":[1,"two"]})");
  EXPECT_EQ(room.relay.client_joins, 1);  // the link is reused
  EXPECT_EQ(logs.count("peer: connected via device room device=host-1"), 1u);

  // The host leaves: the edge's relay frame ends the link, which is evicted; the host redials.
  room.relay.drop_host("host-1");
  ASSERT_TRUE(room.run_until([&] { return links->find_live_link("host-1") == nullptr; }));
  EXPECT_GE(logs.count("device-room: link down code=host_gone"), 1u);
  ASSERT_TRUE(room.run_until([&] { return room.relay.host_joins == 2; }));
  EXPECT_EQ(logs.count("device-room: host session ended; reconnecting"), 1u);
  EXPECT_EQ(run_until_complete(room.io, echo(links, json::value(7))), "7");
  EXPECT_EQ(room.relay.client_joins, 2);
  // No room URL (it carries the token) in the log.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("token="), std::string::npos) << line;
}

TEST(DeviceRoomHost, AdmitsNudgesAndAcknowledgesOnlyThoseWithATokenOnceAdmitted) {
  Room room;
  room.start_host("host-1");
  ASSERT_TRUE(room.run_until([&] { return room.relay.hosting("host-1"); }));
  const auto nudge = [](const std::string& payload) {
    return *encode_frame(DeviceFrameHeader::make("nudge", std::string(kNudgeKind)), payload);
  };
  ASSERT_TRUE(room.relay.to_host("host-1", nudge(R"({"chatId":"quiet"})")));
  ASSERT_TRUE(room.relay.to_host("host-1", nudge(R"({"chatId":"*","token":"k"})")));
  room.admit = true;
  ASSERT_TRUE(room.run_until([&] { return room.relay.host_frames.size() == 1; }));
  EXPECT_EQ(room.nudged, (std::vector<std::string>{"quiet", "*"}));
  const auto& ack = room.relay.host_frames[0];
  EXPECT_EQ(ack.header, DeviceFrameHeader::make("*", std::string(kNudgeAckKind)));
  EXPECT_EQ(ack.payload, R"({"chatId":"*","token":"k"})");
  // A nudge the handler refuses is not acknowledged; an echo behind it still is.
  room.admit = false;
  ASSERT_TRUE(room.relay.to_host("host-1", nudge(R"({"chatId":"c","token":"k"})")));
  DeviceFrameHeader echo = DeviceFrameHeader::make("echo", std::string(kEchoKind));
  echo.from = "conn-1";
  ASSERT_TRUE(room.relay.to_host("host-1", *encode_frame(echo, std::string("\x00\x01", 2))));
  ASSERT_TRUE(room.run_until([&] { return room.relay.host_frames.size() == 2; }));
  EXPECT_EQ(room.relay.host_frames[1].header.k, kEchoKind);
  EXPECT_EQ(room.relay.host_frames[1].header.to, "conn-1");
  EXPECT_EQ(room.relay.host_frames[1].payload, std::string("\x00\x01", 2));
  EXPECT_EQ(room.nudged.size(), 3u);
}

// What the room's clients send as often as they like is warned of once per interval, and a call
// nested past every bound is refused under its id; the session serves on.
TEST(DeviceRoomHost, FloodsOfMalformedFramesWarnOnceAndDeepCallsAreRefused) {
  const LogCapture logs;
  Room room;
  room.start_host("host-1");
  ASSERT_TRUE(room.run_until([&] { return room.relay.hosting("host-1"); }));
  const auto nudge = [](const std::string& payload) {
    return *encode_frame(DeviceFrameHeader::make("nudge", std::string(kNudgeKind)), payload);
  };
  // In batches the relay's queue to the host holds, each drained before the next: the echo
  // behind a batch comes back once the host has read it.
  DeviceFrameHeader echo = DeviceFrameHeader::make("echo", std::string(kEchoKind));
  echo.from = "conn-1";
  for (std::size_t batch = 1; batch <= 10; ++batch) {
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(room.relay.to_host("host-1", "not a frame"));
      ASSERT_TRUE(room.relay.to_host("host-1", nudge("[]")));
    }
    ASSERT_TRUE(room.relay.to_host("host-1", *encode_frame(echo, std::string("e"))));
    ASSERT_TRUE(room.run_until([&] { return room.relay.host_frames.size() == batch; }));
  }
  DeviceFrameHeader call = DeviceFrameHeader::make("rpc", std::string(kRpcKind));
  call.from = "conn-9";
  const std::size_t levels = 1'000'000;
  const std::string deep =
      R"({"id":5,"x":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  ASSERT_TRUE(room.relay.to_host("host-1", *encode_frame(call, deep)));
  ASSERT_TRUE(room.relay.to_host("host-1", *encode_frame(call, R"({"id":6,"method":"Echo"})")));
  ASSERT_TRUE(room.run_until([&] { return room.relay.host_frames.size() == 12; }));
  EXPECT_EQ(room.relay.host_frames[10].header.to, "conn-9");
  const json::value refused = json::parse(room.relay.host_frames[10].payload);
  EXPECT_EQ(refused.at("id"), json::value(5));
  EXPECT_TRUE(refused.at("err").as_string().starts_with("malformed frame: "));
  EXPECT_EQ(room.relay.host_frames[11].payload, R"({"id":6,"ok":null})");
  EXPECT_EQ(logs.count("device-room: malformed frame — skipping"), 1u);
  EXPECT_EQ(logs.count("device-room: malformed nudge — ignoring"), 1u);
}

// An rpc frame relayed through the room is read as on every transport: a key repeated inside
// its params keeps its last value, a repeat of the frame's own key refuses it under its id.
TEST(DeviceRoomHost, RelayedCallsKeepTheLastOfAKeyRepeatedInsideAndRefuseAFramesOwnRepeat) {
  Room room;
  room.start_host("host-1");
  ASSERT_TRUE(room.run_until([&] { return room.relay.hosting("host-1"); }));
  DeviceFrameHeader call = DeviceFrameHeader::make("rpc", std::string(kRpcKind));
  call.from = "conn-3";
  ASSERT_TRUE(room.relay.to_host(
      "host-1",
      *encode_frame(call, R"({"id":7,"method":"Echo","params":{"env":{"A":"1","A":"2"}}})")));
  ASSERT_TRUE(room.run_until([&] { return room.relay.host_frames.size() == 1; }));
  EXPECT_EQ(room.relay.host_frames[0].payload, R"({"id":7,"ok":{"env":{"A":"2"}}})");
  ASSERT_TRUE(room.relay.to_host(
      "host-1", *encode_frame(call, R"({"id":8,"method":"Echo","params":1,"params":2})")));
  ASSERT_TRUE(room.run_until([&] { return room.relay.host_frames.size() == 2; }));
  const json::value refused = json::parse(room.relay.host_frames[1].payload);
  EXPECT_EQ(refused.at("id"), json::value(8));
  const std::string err(refused.at("err").as_string());
  EXPECT_TRUE(err.starts_with("malformed frame: ")) << err;
  EXPECT_NE(err.find(R"(duplicate key "params")"), std::string::npos) << err;
}

// Frames missing the connection their kind needs, or of a kind the host does not serve, are
// dropped without an answer or a log; a relay frame names the connection it tears down; an rpc
// payload that is not UTF-8 reaches the service with replacement characters.
TEST(DeviceRoomHost, DropsFramesWithoutTheirConnectionAndDeliversRpcTextLossily) {
  const LogCapture logs;
  Room room;
  room.start_host("host-1");
  ASSERT_TRUE(room.run_until([&] { return room.relay.hosting("host-1"); }));
  struct Frame {
    std::string k;
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::string payload;
  };
  const Frame dropped[] = {
      {"rpc", std::nullopt, std::nullopt, R"({"id":1,"method":"Echo","params":"x"})"},
      {"rpc", std::nullopt, "conn-1", R"({"id":1,"method":"Echo","params":"x"})"},
      {"echo", std::nullopt, std::nullopt, "e"},
      {"nudge", "conn-1", std::nullopt, R"({"chatId":"c","token":"k"})"},
      {" relay", std::nullopt, std::nullopt, R"({"error":"nobody"})"},
      {"relay", "conn-2", std::nullopt, R"({"error":"no space"})"},
      {"RPC", "conn-1", std::nullopt, R"({"id":1,"method":"Echo","params":"x"})"},
  };
  for (const Frame& f : dropped) {
    DeviceFrameHeader header = DeviceFrameHeader::make(f.k, f.k);
    header.from = f.from;
    header.to = f.to;
    ASSERT_TRUE(room.relay.to_host("host-1", *encode_frame(header, f.payload)));
  }
  DeviceFrameHeader relay = DeviceFrameHeader::make(" relay", std::string(kRelayKind));
  relay.to = "conn-3";  // named by `to` when `from` is absent
  ASSERT_TRUE(room.relay.to_host("host-1", *encode_frame(relay, R"({"error":"gone"})")));
  DeviceFrameHeader call = DeviceFrameHeader::make("rpc", std::string(kRpcKind));
  call.from = "conn-1";
  ASSERT_TRUE(room.relay.to_host(
      "host-1", *encode_frame(call, std::string(R"({"id":2,"method":"Echo","params":"a)") + "\xFF" +
                                        "b\xC3\"}")));
  ASSERT_TRUE(room.run_until([&] { return !room.relay.host_frames.empty(); }));
  const auto& reply = room.relay.host_frames.front();
  EXPECT_EQ(reply.header.k, kRpcKind);
  EXPECT_EQ(reply.header.to, "conn-1");
  const json::value answer = json::parse(reply.payload);
  EXPECT_EQ(answer.at("id"), json::value(2));
  EXPECT_EQ(answer.at("ok"), json::value("a\xEF\xBF\xBD"
                                         "b\xEF\xBF\xBD"));
  EXPECT_TRUE(room.nudged.empty());
  EXPECT_EQ(logs.count("device-room: client conn torn down"), 1u);
  EXPECT_EQ(logs.count("device-room: client conn torn down conn=conn-3 code=gone"), 1u);
  EXPECT_EQ(logs.count("device-room: malformed"), 0u);
}

// A room that takes the connection but never answers the upgrade fails the session once the
// dial's deadline passes, and the host goes on trying.
TEST(DeviceRoomHost, ADialThatNeverAnswersFailsTheSessionAtItsDeadline) {
  const LogCapture logs;
  Room room;
  // Listening, never accepting: the connection is made and the upgrade goes unanswered.
  asio::ip::tcp::acceptor silent(room.io,
                                 asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  HostSettings settings;
  settings.edge_base = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  settings.device_id = "host-1";
  settings.tokens = room.tokens;
  settings.service = std::make_shared<TestService>();
  settings.nudge = [&room](std::string chat) { return Room::record_nudge(&room, std::move(chat)); };
  settings.tasks = &room.tasks;
  settings.dial.timeout = 200ms;
  room.tasks.spawn(run_host_session(std::move(settings)), "host session");
  ASSERT_TRUE(room.run_until([&] {
    return logs.count(
               "device-room: host session failed error=transport: device room unreachable: "
               "IO error: WebSocket dial timed out") >= 2;
  }));
  EXPECT_EQ(logs.count("device-room: host connected"), 0u);
}

TEST(DeviceRoomHost, SigningOutClosesTheSessionAndSigningInRejoins) {
  const LogCapture logs;
  Room room;
  room.start_host("host-1");
  ASSERT_TRUE(room.run_until([&] { return room.relay.hosting("host-1"); }));
  room.tokens->change(std::unexpected(AccessTokenError::signed_out()));
  ASSERT_TRUE(room.run_until([&] { return !room.relay.hosting("host-1"); }));
  ASSERT_TRUE(room.run_until(
      [&] { return logs.count("device-room: host session ended; reconnecting") == 1; }));
  EXPECT_EQ(logs.count("device-room: credentials removed; closing host session"), 1u);
  // Signed out, it asks again without dialing or logging; a sign-in rejoins at once.
  const int asked = room.tokens->asked;
  room.tokens->change(std::string("again"));
  ASSERT_TRUE(room.run_until([&] { return room.relay.hosting("host-1"); }));
  EXPECT_GT(room.tokens->asked, asked);
  EXPECT_EQ(room.relay.host_joins, 2);
  EXPECT_EQ(logs.count("device-room: token unavailable"), 0u);
}

TEST(DeviceRoomHost, BackoffDoublesToItsMaximumAndJitterComesFromTheClock) {
  std::vector<std::chrono::nanoseconds> steps;
  std::chrono::nanoseconds backoff = 250ms;
  for (int i = 0; i < 6; ++i) steps.push_back(backoff = doubled_backoff(backoff, 5s));
  EXPECT_EQ(steps, (std::vector<std::chrono::nanoseconds>{500ms, 1s, 2s, 4s, 5s, 5s}));
  EXPECT_EQ(backoff_jitter(-1), 0ms);
  EXPECT_EQ(backoff_jitter(1'700'000'000'123'456'789),
            std::chrono::milliseconds(123'456'789 % 2000));
  EXPECT_LT(backoff_jitter(1'999'999'999), 2000ms);
}

}  // namespace
}  // namespace rovedizi::device_room

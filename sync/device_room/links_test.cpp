#include "sync/device_room/links.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "registry/testing/log_capture.h"
#include "rpc/bounded_queue.h"
#include "sync/device_room/frames.h"
#include "sync/device_room/testing/test_tokens.h"
#include "util/task_tracker.h"
#include "util/testing/reserved_port.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::device_room {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using registry::testing::LogCapture;
using testing::TestTokens;
using util::testing::run_until_complete;

struct Fixture {
  asio::io_context io;
  std::shared_ptr<TestTokens> tokens = std::make_shared<TestTokens>(io.get_executor());
  PeerLinksPtr make(PeerLinksSettings settings = {}) {
    settings.tokens = tokens;
    return std::make_shared<PeerLinks>(io.get_executor(), std::move(settings));
  }
  // Runs the context until `condition` holds (generous limit).
  template <class F>
  bool run_until(F condition) {
    const auto deadline = Clock::now() + 20s;
    while (!condition() && Clock::now() < deadline) {
      io.run_one_for(10ms);
      if (io.stopped()) io.restart();
    }
    return condition();
  }
};

// A link without tasks, and the sender of its close watch.
struct TestLink {
  std::shared_ptr<PeerLink> link;
  util::WatchSender<std::optional<std::string>> close;
};
TestLink open_link(Fixture& f) {
  auto watch = util::make_watch<std::optional<std::string>>(f.io.get_executor(), std::nullopt);
  auto link = std::make_shared<PeerLink>(watch.receiver);
  return {link, watch.sender};
}

TEST(DeviceRoomCooldowns, GrowFromFiveToSixtySecondsAndRestartAfterTenMinutes) {
  const auto t0 = Clock::now();
  std::optional<CooldownEntry> entry;
  std::vector<std::chrono::seconds> delays;
  auto now = t0;
  for (int i = 0; i < 7; ++i) {
    entry = next_cooldown(entry, now, 5s, 60s);
    delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(*entry->retry_at - now));
    now = *entry->retry_at + 1s;  // each dial after the previous cool-down ran out
  }
  EXPECT_EQ(delays, (std::vector<std::chrono::seconds>{5s, 10s, 20s, 40s, 60s, 60s, 60s}));
  EXPECT_EQ(entry->failed_dials, 7u);
  // A failure 601 s after the previous one counts from the start again.
  entry = next_cooldown(entry, *entry->last_failure_at + 601s, 5s, 60s);
  EXPECT_EQ(entry->failed_dials, 1u);
  EXPECT_EQ(*entry->retry_at - *entry->last_failure_at,
            std::chrono::duration_cast<Clock::duration>(5s));
}

TEST(DeviceRoomLinks, LookupDropsClosedLinksAndEvictionSparesANewerLink) {
  const LogCapture logs;
  Fixture f;
  auto links = f.make();
  auto old_link = open_link(f);
  links->insert_link("d", old_link.link);
  EXPECT_EQ(links->find_live_link("d"), old_link.link);

  util::TaskTracker tasks(f.io.get_executor());
  tasks.spawn(evict_dropped_link("d", old_link.link->closed, links, old_link.link.get()),
              "old watcher");
  // A newer link replaces the old one; the old one going down leaves it in place, silently.
  auto new_link = open_link(f);
  links->insert_link("d", new_link.link);
  old_link.close.send(std::string("connection lost"));
  old_link.close.close();
  ASSERT_TRUE(f.run_until([&] { return tasks.size() == 0; }));
  EXPECT_EQ(links->find_live_link("d"), new_link.link);
  EXPECT_EQ(logs.count("peer: link dropped"), 0u);

  tasks.spawn(evict_dropped_link("d", new_link.link->closed, links, new_link.link.get()),
              "new watcher");
  new_link.close.send(std::string("host echo silent"));
  ASSERT_TRUE(f.run_until([&] { return tasks.size() == 0; }));
  EXPECT_EQ(logs.count("peer: link dropped — evicting device=d"), 1u);
  EXPECT_EQ(links->find_live_link("d"), nullptr);

  // The live-link lookup removes a closed link it finds first.
  auto third = open_link(f);
  links->insert_link("e", third.link);
  third.close.send(std::string("closed"));
  EXPECT_EQ(links->find_live_link("e"), nullptr);

  // While signed out no link enters the table.
  links->signed_out = true;
  auto refused = open_link(f);
  EXPECT_FALSE(links->insert_link("f", refused.link));
  EXPECT_EQ(links->find_live_link("f"), nullptr);
  links->signed_out = false;
  EXPECT_TRUE(links->insert_link("f", refused.link));
  EXPECT_EQ(links->find_live_link("f"), refused.link);

  links->set_cooldown("e", CooldownEntry{});
  links->clear_cooldown("nobody");
  links->clear_cooldown("e");
  EXPECT_EQ(logs.count("peer: cooldown cleared (peer is alive)"), 1u);
  EXPECT_FALSE(links->cooldown("e"));
}

// A burst of more signals than a receiver keeps makes it lag; the reset task takes the lag as
// one more signal and goes on, so later signals still clear the tables.
TEST(DeviceRoomReset, SurvivesALaggingReceiverAndFollowsTheAuthState) {
  const LogCapture logs;
  Fixture f;
  auto links = f.make();
  wake::Broadcast resume(4);
  wake::Broadcast network(4);
  util::TaskTracker tasks(f.io.get_executor());
  tasks.spawn(reset_links(links, resume.subscribe(f.io.get_executor()),
                          network.subscribe(f.io.get_executor())),
              "reset links");
  f.io.poll();

  for (int round = 0; round < 3; ++round) {
    links->set_cooldown("d", CooldownEntry{});
    for (int i = 0; i < 10; ++i) network.send();  // a burst: the receiver lags
    ASSERT_TRUE(f.run_until([&] { return !links->cooldown("d"); })) << "round " << round;
  }
  // A network signal keeps the links.
  auto kept = open_link(f);
  links->insert_link("d", kept.link);
  network.send();
  links->set_cooldown("d", CooldownEntry{});
  ASSERT_TRUE(f.run_until([&] { return !links->cooldown("d"); }));
  EXPECT_NE(links->find_live_link("d"), nullptr);

  // A wake, also after a burst, clears both.
  for (int i = 0; i < 9; ++i) resume.send();
  ASSERT_TRUE(f.run_until([&] { return links->find_live_link("d") == nullptr; }));
  EXPECT_GE(logs.count("peer: links + cooldowns cleared after wake"), 1u);

  // Sign-out sets the flag and closes links; a transient failure changes nothing; a token
  // clears the flag and the cool-downs.
  auto closing = open_link(f);
  links->insert_link("d", closing.link);
  f.tokens->change(std::unexpected(AccessTokenError::signed_out()));
  ASSERT_TRUE(f.run_until([&] { return links->signed_out.load(); }));
  EXPECT_EQ(links->find_live_link("d"), nullptr);
  links->set_cooldown("d", CooldownEntry{});
  const int asked = f.tokens->asked;
  f.tokens->change(std::unexpected(AccessTokenError::temporarily_unavailable("refresh failed")));
  ASSERT_TRUE(f.run_until([&] { return f.tokens->asked > asked; }));
  f.io.poll();
  EXPECT_TRUE(links->signed_out.load());
  EXPECT_TRUE(links->cooldown("d"));
  f.tokens->change(std::string("fresh"));
  ASSERT_TRUE(f.run_until([&] { return !links->signed_out.load(); }));
  EXPECT_FALSE(links->cooldown("d"));
  EXPECT_EQ(logs.count("peer: credentials removed; links closed"), 1u);
  EXPECT_EQ(logs.count("peer: dial cooldowns cleared after token refresh"), 1u);

  // With the registry gone the next signal ends the task.
  links.reset();
  network.send();
  ASSERT_TRUE(f.run_until([&] { return tasks.size() == 0; }));
}

asio::awaitable<std::string> dial_text(PeerLinksPtr links, std::string device) {
  auto dialing = dial_peer(std::move(links), std::move(device));
  auto dialed = co_await std::move(dialing);
  co_return dialed ? std::string("ok") : dialed.error().display();
}

// The other end of client links: the edge's device room and the host device behind it in one,
// answering each link as the test sets. Frames to the client carry no `to`; the link reads
// none. Runs on the test's io_context; its tracker's destruction ends every session.
class FakeRoom {
 public:
  enum class Probe { Ready, Refused, Silent };

  explicit FakeRoom(asio::io_context& io)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        tasks_(std::make_unique<util::TaskTracker>(io.get_executor())) {
    tasks_->spawn(accept_loop(), "room accept");
  }
  ~FakeRoom() {
    acceptor_.close();
    tasks_.reset();
  }
  std::string base() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

  Probe probe = Probe::Ready;
  int echoes_answered = 0;         // how many echoes the host answers before it falls silent
  std::function<void()> on_probe;  // a probe arrived, before its answer
  std::function<void(std::uint64_t)> on_call;  // any other call arrived, with its frame id
  int connections = 0;
  int echoes = 0;

  // One device frame of `kind` to the newest link, as one binary message.
  bool send(std::string_view kind, std::string_view payload) {
    auto bytes =
        encode_frame(DeviceFrameHeader::make(std::string(kind), std::string(kind)), payload);
    return bytes && out_ && out_->try_send(*bytes);
  }
  bool reply(std::uint64_t id, std::string_view result_json) {
    return send(kRpcKind,
                R"({"id":)" + std::to_string(id) + R"(,"ok":)" + std::string(result_json) + "}");
  }

 private:
  using tcp = asio::ip::tcp;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      tasks_->spawn(session(std::move(socket)), "room session");
    }
  }

  static asio::awaitable<void> writer(std::shared_ptr<websocket::stream<tcp::socket>> ws,
                                      rpc::QueueReceiver<std::string> out) {
    ws->binary(true);
    for (;;) {
      auto next = co_await out.receive();
      if (!next) co_return;
      auto [ec, n] =
          co_await ws->async_write(asio::buffer(*next), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    auto ws = std::make_shared<websocket::stream<tcp::socket>>(std::move(socket));
    auto [aec] = co_await ws->async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    ++connections;
    auto [sender, receiver] = rpc::make_queue<std::string>(co_await asio::this_coro::executor, 256);
    out_ = std::make_shared<rpc::QueueSender<std::string>>(std::move(sender));
    tasks_->spawn(writer(ws, std::move(receiver)), "room writer");
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::string message = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      if (!ws->got_binary()) continue;  // the driver's keepalive texts
      auto frame = decode_frame(message);
      if (!frame) continue;
      if (frame->header.k == kEchoKind) {
        if (++echoes <= echoes_answered) send(kEchoKind, "");
        continue;
      }
      if (frame->header.k != kRpcKind) continue;
      auto call = boost::json::parse(frame->payload).as_object();
      const std::uint64_t id = call.at("id").to_number<std::uint64_t>();
      if (call.at("method").as_string() != "ListHarnesses") {
        if (on_call) on_call(id);
        continue;
      }
      if (on_probe) on_probe();
      if (probe == Probe::Ready) reply(id, "[]");
      if (probe == Probe::Refused)
        send(kRpcKind, R"({"id":)" + std::to_string(id) + R"(,"err":"no harnesses here"})");
    }
  }

  tcp::acceptor acceptor_;
  std::shared_ptr<rpc::QueueSender<std::string>> out_;  // the newest link's
  std::unique_ptr<util::TaskTracker> tasks_;
};

PeerLinksSettings room_settings(const FakeRoom& room) {
  PeerLinksSettings settings;
  settings.edge_base = room.base();
  settings.attempt_spacing = 1ms;
  settings.readiness_timeout = 300ms;
  settings.echo_interval = 20ms;
  settings.echo_deadline = 100ms;
  return settings;
}

// Dials "d", runs `then` once the link is ready and waits until the link has ended; the close
// reason.
asio::awaitable<std::string> close_reason_of(PeerLinksPtr links, std::function<void()> then) {
  auto dialing = dial_peer(links, "d");
  auto dialed = co_await std::move(dialing);
  if (!dialed) co_return "dial failed: " + dialed.error().display();
  auto link = links->find_live_link("d");
  if (then) then();
  if (!link) co_return "no link";
  LinkCloseWatch closed = link->closed;
  while (!closed.borrow()) {
    if (!co_await closed.changed()) co_return "watch closed without a reason";
  }
  co_return *closed.borrow();
}

TEST(DeviceRoomDial, RefusalsAndFailedDialsGrowTheCooldown) {
  Fixture f;
  const auto port = util::testing::refusing_port();  // nothing listens there
  PeerLinksSettings settings;
  settings.edge_base = "http://127.0.0.1:" + std::to_string(port);
  settings.attempt_spacing = 1ms;
  settings.presence_offline = [](const std::string& device) { return device == "gone"; };
  auto links = f.make(settings);

  EXPECT_EQ(run_until_complete(f.io, dial_text(links, "gone")),
            "transport: peer gone: device is offline (no recent presence)");
  const std::string failed = run_until_complete(f.io, dial_text(links, "d"));
  EXPECT_TRUE(failed.starts_with("transport: device room unreachable: IO error: ")) << failed;
  EXPECT_NE(failed.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << failed;
  EXPECT_EQ(failed.find("token"), std::string::npos) << failed;
  auto entry = links->cooldown("d");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->failed_dials, 1u);
  EXPECT_TRUE(run_until_complete(f.io, dial_text(links, "d"))
                  .starts_with("transport: peer d: unreachable (backing off after 1 failed dials; "
                               "retrying in ~"));
  // The figure is the whole seconds left, at least 1.
  for (auto [left, figure] : {std::pair{2400ms, "2"}, std::pair{300ms, "1"}}) {
    CooldownEntry cooling;
    cooling.failed_dials = 2;
    cooling.retry_at = Clock::now() + left;
    links->set_cooldown("c", cooling);
    EXPECT_EQ(run_until_complete(f.io, dial_text(links, "c")),
              std::string("transport: peer c: unreachable (backing off after 2 failed dials; "
                          "retrying in ~") +
                  figure + "s)");
  }
  // A token failure fails each attempt with its text.
  f.tokens->answer = std::unexpected(AccessTokenError::temporarily_unavailable("refresh failed"));
  EXPECT_EQ(run_until_complete(f.io, dial_text(links, "t")),
            "transport: access token temporarily unavailable: refresh failed");
  links->signed_out = true;
  EXPECT_EQ(run_until_complete(f.io, dial_text(links, "d")), "transport: not signed in");
}

// Two callers for one device with no link: one socket is dialed, and the second caller gets
// the client of the link the first registered.
TEST(DeviceRoomDial, ConcurrentDialsForOneDeviceMakeOneLink) {
  Fixture f;
  FakeRoom room(f.io);
  auto links = f.make(room_settings(room));
  auto two = [](PeerLinksPtr l) -> asio::awaitable<bool> {
    auto [a, b] = co_await (dial_peer(l, "d") && dial_peer(l, "d"));
    co_return a&& b&&* a == *b&&* a == l->find_live_link("d")->client;
  };
  EXPECT_TRUE(run_until_complete(f.io, two(links)));
  EXPECT_EQ(room.connections, 1);
  EXPECT_FALSE(links->cooldown("d"));
}

// Any result of the readiness probe means ready; an error reply or none within the readiness
// timeout fails each attempt, and the three failed attempts start a cool-down.
TEST(DeviceRoomDial, TheReadinessProbeDecidesTheDial) {
  const struct {
    FakeRoom::Probe probe;
    std::string answer;
    int connections;
  } cases[] = {
      {FakeRoom::Probe::Ready, "ok", 1},
      {FakeRoom::Probe::Refused, "transport: peer d: readiness check failed: no harnesses here", 3},
      {FakeRoom::Probe::Silent, "transport: peer d: readiness check timed out", 3},
  };
  for (const auto& c : cases) {
    Fixture f;
    FakeRoom room(f.io);
    room.probe = c.probe;
    auto links = f.make(room_settings(room));
    EXPECT_EQ(run_until_complete(f.io, dial_text(links, "d")), c.answer);
    EXPECT_EQ(room.connections, c.connections) << c.answer;
    const bool ready = c.answer == "ok";
    EXPECT_EQ(links->find_live_link("d") != nullptr, ready) << c.answer;
    EXPECT_EQ(links->cooldown("d").has_value(), !ready) << c.answer;
  }
}

// Signing out while the probe is answered: the dial fails and no link is registered.
TEST(DeviceRoomDial, ASignOutBetweenProbeAndRegistrationRegistersNothing) {
  Fixture f;
  FakeRoom room(f.io);
  auto links = f.make(room_settings(room));
  room.on_probe = [&] { links->signed_out = true; };
  EXPECT_EQ(run_until_complete(f.io, dial_text(links, "d")), "transport: not signed in");
  links->signed_out = false;
  EXPECT_EQ(links->find_live_link("d"), nullptr);
}

TEST(DeviceRoomLink, RelayFramesEndTheLinkWithTheirCode) {
  using Frames = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char* what;
    Frames frames;
    std::string reason;
  } cases[] = {
      {"a relay error", {{" relay", R"({"error":"host_gone"})"}}, "host_gone"},
      {"a payload that is no relay error", {{" relay", "[1,2]"}}, "relay error"},
      {"relay without its leading space, and an unknown kind, are ignored",
       {{"relay", R"({"error":"x"})"}, {"what", ""}, {" relay", R"({"error":"later"})"}},
       "later"},
  };
  for (const auto& c : cases) {
    const LogCapture logs;
    Fixture f;
    FakeRoom room(f.io);
    auto links = f.make(room_settings(room));
    auto send = [&] {
      for (const auto& [kind, payload] : c.frames) room.send(kind, payload);
    };
    EXPECT_EQ(run_until_complete(f.io, close_reason_of(links, send)), c.reason) << c.what;
    EXPECT_EQ(logs.count("device-room: link down code=" + c.reason), 1u) << c.what;
  }
}

// Once the host has answered an echo, its silence past the deadline ends the link while the
// link goes on sending echoes; a host that never answers one sets no deadline.
TEST(DeviceRoomLink, TheEchoDeadlineStartsWithTheHostsFirstEcho) {
  {
    const LogCapture logs;
    Fixture f;
    FakeRoom room(f.io);
    room.echoes_answered = 3;
    auto links = f.make(room_settings(room));
    EXPECT_EQ(run_until_complete(f.io, close_reason_of(links, nullptr)), "host echo silent");
    EXPECT_GT(room.echoes, 3);  // the link went on sending echoes into the silence
    EXPECT_EQ(logs.count("device-room: host echo silent past deadline; link suspect"), 1u);
  }
  Fixture f;
  FakeRoom room(f.io);
  auto links = f.make(room_settings(room));
  ASSERT_EQ(run_until_complete(f.io, dial_text(links, "d")), "ok");
  // Ten echo intervals, twice the deadline, without an answer.
  ASSERT_TRUE(f.run_until([&] { return room.echoes >= 10; }));
  auto link = links->find_live_link("d");
  ASSERT_NE(link, nullptr);
  EXPECT_FALSE(link->closed.borrow());
}

// An RPC frame whose payload is not valid UTF-8 reaches the RPC client with U+FFFD in place.
TEST(DeviceRoomLink, RpcTextReachesTheClientLossily) {
  Fixture f;
  FakeRoom room(f.io);
  room.on_call = [&](std::uint64_t id) {
    room.reply(id,
               "\"a\xff"
               "b\"");
  };
  auto links = f.make(room_settings(room));
  auto call = [](PeerLinksPtr l) -> asio::awaitable<std::string> {
    auto dialed = co_await dial_peer(l, "d");
    if (!dialed) co_return dialed.error().display();
    auto answer = co_await (*dialed)->call_remote("Anything", boost::json::object());
    co_return answer ? std::string(answer->as_string()) : answer.error().display();
  };
  EXPECT_EQ(run_until_complete(f.io, call(links)),
            "a\xEF\xBF\xBD"
            "b");
}

// A link that ends shows its reason before its RPC client fails the calls waiting on it, so a
// caller that dials again at once is not handed the ended link.
TEST(DeviceRoomLink, ItsReasonIsShownBeforeItsCallsFail) {
  Fixture f;
  FakeRoom room(f.io);
  room.on_call = [&](std::uint64_t) { room.send(kRelayKind, R"({"error":"host_gone"})"); };
  auto links = f.make(room_settings(room));
  auto call = [](PeerLinksPtr l) -> asio::awaitable<std::string> {
    auto dialed = co_await dial_peer(l, "d");
    if (!dialed) co_return dialed.error().display();
    auto answer = co_await (*dialed)->call_remote("Slow", boost::json::object());
    if (answer) co_return "answered";
    const bool still_listed = l->find_live_link("d") != nullptr;
    co_return answer.error().display() + (still_listed ? " (link still listed)" : "");
  };
  EXPECT_EQ(run_until_complete(f.io, call(links)), "connection closed");
}

}  // namespace
}  // namespace rovedizi::device_room

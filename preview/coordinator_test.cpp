#include "preview/coordinator.h"

#include <functional>

#include <boost/asio.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include "tests/fakes/fake_coordinator.h"
#include "util/json_write.h"
#include "util/task_tracker.h"

namespace rovedizi::preview {
namespace {

namespace asio = boost::asio;
using tests::FakeCoordinator;

// The peer side as the coordinator sees it: signals, departures and resets recorded; a signal
// handler that waits until it is stopped when `hold` is set.
// A token source's own refusal, shown by its own text.
struct TokenRefusal {
  std::string text;
  std::string display() const { return text; }
};

struct RecordingPeers : SignalPeers {
  std::vector<std::pair<std::string, Signal>> signals;
  std::vector<std::string> forgotten;
  int closed_all = 0;
  int stopped = 0;  // handlers ended by the session's end
  bool hold = false;

  asio::awaitable<std::expected<void, util::KeptError>> handle_signal(std::string from,
                                                                      Signal signal) override {
    signals.emplace_back(std::move(from), std::move(signal));
    if (hold) {
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
      struct Count {
        int& stopped;
        ~Count() { ++stopped; }
      } count{stopped};
      co_await forever.async_wait(asio::use_awaitable);
    }
    co_return std::unexpected(util::KeptError(TokenRefusal{"refused here"}));
  }
  asio::awaitable<void> forget_device(std::string device) override {
    forgotten.push_back(std::move(device));
    co_return;
  }
  asio::awaitable<void> close_all_peers() override {
    ++closed_all;
    co_return;
  }
};

std::string service_text(const std::string& device, const std::string& id,
                         const std::string& hostname) {
  PreviewService service;
  service.id = id;
  service.project_id = "p-1";
  service.project_name = "shop";
  service.project_cwd = "/u/shop";
  service.device_id = device;
  service.device_name = "Mac";
  service.hostname = hostname;
  service.name = "Vite";
  service.port = 5173;
  return util::json_compact(service_json(service));
}

std::string catalog_from(const std::string& device, const std::vector<std::string>& records) {
  std::string text = R"({"type":"catalog","device":")" + device + R"(","services":[)";
  for (std::size_t i = 0; i < records.size(); ++i) text += (i ? "," : "") + records[i];
  return text + "]}";
}

class CoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Names names;
    names.device_label = "mac";
    PreviewCatalog::Settings settings;
    settings.registry_path = "/nowhere/previews.json";
    settings.device_id = "dev-b";
    settings.device_name = "Mac";
    settings.names = std::move(names);
    settings.save = [this](const std::filesystem::path&, std::string text) {
      saved = std::move(text);
      return std::expected<void, util::KeptError>();
    };
    catalog = std::make_shared<PreviewCatalog>(io.get_executor(), std::move(settings));
    fake = std::make_shared<FakeCoordinator>(io.get_executor(), "org-x", "dev@org-x");
    fake->start();
    coordinator.base_url = fake->base_url() + "/ignored/path?x=1";
    coordinator.path_identifier = "org-x";
    coordinator.token_source =
        [this]() -> asio::awaitable<std::expected<std::string, util::KeptError>> {
      co_return token;
    };
  }
  void TearDown() override {
    fake->stop();
    io.restart();
    io.poll();
  }

  // Runs the io_context until `done` holds, for at most 30 seconds.
  bool wait_for(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    io.restart();
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io.run_one_for(std::chrono::milliseconds(10));
      if (io.stopped()) io.restart();
    }
    return done();
  }

  // Starts one session; `ended` holds its error once it ends.
  void start_session() {
    asio::co_spawn(io, run_coordinator(coordinator, catalog, peers, *outbox, timings),
                   [this](std::exception_ptr, SessionEnd end) {
                     ended = to_string(end);
                     ended_as = end.which;
                   });
  }

  std::shared_ptr<FakeCoordinator::Device> connected(std::size_t count = 1) {
    if (!wait_for([&] { return fake->devices().size() >= count; })) return nullptr;
    auto device = fake->devices().at(count - 1);
    if (!wait_for([&] { return !device->received.empty(); })) return nullptr;
    return device;
  }

  asio::io_context io;
  std::string saved;
  std::shared_ptr<PreviewCatalog> catalog;
  std::shared_ptr<FakeCoordinator> fake;
  std::shared_ptr<RecordingPeers> peers = std::make_shared<RecordingPeers>();
  std::shared_ptr<SignalOutbox> outbox = make_signal_outbox(io.get_executor());
  CoordinatorSettings coordinator;
  CoordinatorTimings timings;
  std::expected<std::string, util::KeptError> token = std::string("dev@org-x");
  std::optional<std::string> ended;
  std::optional<SessionEnd::Case> ended_as;  // the case `ended` was written from
};

TEST_F(CoordinatorTest, DialsWithTheBearerAndAdvertisesBeforeThePing) {
  start_session();
  auto device = connected();
  ASSERT_TRUE(device);
  EXPECT_TRUE(fake->refused().empty());
  EXPECT_EQ(device->id, "dev-b");
  ASSERT_TRUE(wait_for([&] { return device->received.size() >= 2; }));
  EXPECT_EQ(device->received[0], R"({"type":"catalog","services":[]})");
  EXPECT_EQ(device->received[1], "ping");

  // A queued signal goes out with its destination.
  asio::co_spawn(io,
                 outbox->async_send({}, OutgoingSignal{"dev-c", Signal{"connect", "s-1", {}}},
                                    asio::use_awaitable),
                 asio::detached);
  ASSERT_TRUE(wait_for([&] { return device->received.size() >= 3; }));
  EXPECT_EQ(device->received[2],
            R"({"type":"signal","to":"dev-c","signal":{"kind":"connect","session":"s-1"}})");
  EXPECT_FALSE(ended);
}

TEST_F(CoordinatorTest, ACoordinatorAtAnIpv6LiteralIsDialledWithItsBracketedHost) {
  auto v6 = std::make_shared<FakeCoordinator>(io.get_executor(), "org-x", "dev@org-x",
                                              asio::ip::address_v6::loopback());
  v6->start();
  coordinator.base_url = v6->base_url();
  start_session();
  ASSERT_TRUE(wait_for([&] { return !v6->devices().empty() || ended; })) << ended.value_or("");
  ASSERT_FALSE(v6->devices().empty()) << ended.value_or("");
  const std::string port = coordinator.base_url.substr(coordinator.base_url.rfind(':') + 1);
  EXPECT_EQ(v6->devices()[0]->host, "[::1]:" + port);
  EXPECT_FALSE(ended);
  v6->stop();
}

TEST_F(CoordinatorTest, ARefusedBearerOrAFailedTokenEndsTheSessionBeforeServing) {
  token = std::string("someone-else");
  start_session();
  ASSERT_TRUE(wait_for([&] { return ended.has_value(); }));
  EXPECT_EQ(fake->refused(), std::vector<std::string>{"authorization"});
  EXPECT_TRUE(fake->devices().empty());

  ended.reset();
  token = std::unexpected(util::KeptError(TokenRefusal{"not signed in"}));
  start_session();
  ASSERT_TRUE(wait_for([&] { return ended.has_value(); }));
  EXPECT_EQ(*ended, "not signed in");
  EXPECT_EQ(ended_as, SessionEnd::Case::NoToken);

  ended.reset();
  token = std::string("dev@org-x\r\nx-injected: 1");
  start_session();
  ASSERT_TRUE(wait_for([&] { return ended.has_value(); }));
  EXPECT_EQ(*ended, "invalid HTTP header value");
  EXPECT_EQ(ended_as, SessionEnd::Case::BadBearer);
  EXPECT_EQ(fake->refused().size(), 1u);
}

TEST_F(CoordinatorTest, AppliesOtherDevicesAdvertisementsSignalsAndDepartures) {
  start_session();
  auto device = connected();
  ASSERT_TRUE(device);
  fake->send_text(device,
                  catalog_from("dev-a", {service_text("dev-a", "s1", "mac.shop.localhost")}));
  ASSERT_TRUE(wait_for([&] { return catalog->snapshot()->services.size() == 1; }));
  EXPECT_EQ(catalog->snapshot()->services[0].hostname, "mac-2.shop.localhost");
  EXPECT_NE(saved.find("mac-2"), std::string::npos);

  fake->send_text(device,
                  R"({"type":"signal","from":"dev-a","signal":{"kind":"offer","session":"s-9"}})");
  ASSERT_TRUE(wait_for([&] { return peers->signals.size() == 1; }));
  EXPECT_EQ(peers->signals[0].first, "dev-a");
  EXPECT_EQ(peers->signals[0].second.session, "s-9");

  fake->send_text(device, R"({"type":"gone","device":"dev-a"})");
  ASSERT_TRUE(wait_for([&] { return peers->forgotten.size() == 1; }));
  EXPECT_TRUE(catalog->snapshot()->services.empty());
  // A device never seen: nothing changes and the session goes on.
  fake->send_text(device, R"({"type":"gone","device":"dev-z"})");
  ASSERT_TRUE(wait_for([&] { return peers->forgotten.size() == 2; }));
  EXPECT_FALSE(ended);
  // Another device's advertisement changes no local service: no new catalog message.
  EXPECT_EQ(std::ranges::count_if(device->received,
                                  [](const std::string& text) { return text.starts_with("{"); }),
            1);
}

TEST_F(CoordinatorTest, EachSessionEndingCaseEndsWithItsError) {
  std::vector<std::string> many;
  for (int i = 0; i < 257; ++i)
    many.push_back(service_text("dev-a", "s" + std::to_string(i), "mac.shop.localhost"));
  struct Case {
    std::string name;
    std::function<void(FakeCoordinator&, const std::shared_ptr<FakeCoordinator::Device>&)> act;
    std::string error;
    SessionEnd::Case which;
  };
  auto text = [](std::string message) {
    return [message](FakeCoordinator& fake, const std::shared_ptr<FakeCoordinator::Device>& d) {
      fake.send_text(d, message);
    };
  };
  using End = SessionEnd::Case;
  std::vector<Case> cases = {
      {"closed", [](FakeCoordinator& fake, const auto& d) { fake.close_with_frame(d); },
       "preview coordinator closed", End::Closed},
      {"binary", [](FakeCoordinator& fake, const auto& d) { fake.send_binary(d, "{}"); },
       "application traffic is not allowed on preview signaling", End::Binary},
      {"ping text", text("ping"), to_string(read_incoming("ping").error()), End::BadMessage},
      {"bad JSON", text("{\"type\":"), to_string(read_incoming("{\"type\":").error()),
       End::BadMessage},
      {"over 1 MiB", text(std::string(kMaxIncomingMessage + 1, ' ')),
       boost::system::error_code(boost::beast::websocket::error::message_too_big).message(),
       End::Io},
      {"own id", text(catalog_from("dev-b", {})), "cannot replace the local device catalog",
       End::CatalogRefused},
      {"257 records", text(catalog_from("dev-a", many)), "too many advertised preview services",
       End::CatalogRefused},
      {"bad host name",
       text(catalog_from("dev-a", {service_text("dev-a", "s1", "Mac.shop.localhost")})),
       "invalid peer service advertisement", End::CatalogRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ended.reset();
    start_session();
    auto device = connected(fake->devices().size() + 1);
    ASSERT_TRUE(device);
    c.act(*fake, device);
    ASSERT_TRUE(wait_for([&] { return ended.has_value(); }));
    EXPECT_EQ(*ended, c.error);
    EXPECT_EQ(ended_as, c.which);
  }
}

TEST_F(CoordinatorTest, TheSeventeenthConcurrentSignalEndsTheSessionAndStopsTheOthers) {
  peers->hold = true;
  start_session();
  auto device = connected();
  ASSERT_TRUE(device);
  for (int i = 0; i < 16; ++i) {
    fake->send_text(device,
                    R"({"type":"signal","from":"dev-a","signal":{"kind":"offer","session":"s)" +
                        std::to_string(i) + R"("}})");
  }
  ASSERT_TRUE(wait_for([&] { return peers->signals.size() == 16; }));
  EXPECT_FALSE(ended);
  fake->send_text(device,
                  R"({"type":"signal","from":"dev-a","signal":{"kind":"offer","session":"s16"}})");
  ASSERT_TRUE(wait_for([&] { return ended.has_value(); }));
  EXPECT_EQ(*ended, "too many concurrent preview negotiations");
  EXPECT_EQ(ended_as, SessionEnd::Case::TooManyNegotiations);
  EXPECT_EQ(peers->signals.size(), 16u);
  EXPECT_EQ(peers->stopped, 16);
}

TEST_F(CoordinatorTest, ASilentCoordinatorLosesTheLease) {
  fake->silent = true;
  timings.ping = std::chrono::milliseconds(100);
  timings.lease = std::chrono::seconds(1);
  start_session();
  ASSERT_TRUE(connected());
  ASSERT_TRUE(wait_for([&] { return ended.has_value(); }));
  EXPECT_EQ(*ended, "preview coordinator lease expired");
}

// The lease on a clock of the test's own: 39.9 seconds of silence are still within it (whole
// seconds count), 40 end the session at the next tick.
TEST_F(CoordinatorTest, TheLeaseCountsWholeSecondsSinceTheLastMessage) {
  fake->silent = true;
  timings.ping = std::chrono::milliseconds(20);
  const auto start = std::chrono::steady_clock::now();
  auto clock = std::make_shared<std::chrono::steady_clock::duration>();
  timings.now = [start, clock] { return start + *clock; };
  start_session();
  auto device = connected();
  ASSERT_TRUE(device);

  *clock = std::chrono::milliseconds(39900);
  const std::size_t pings = device->received.size();
  ASSERT_TRUE(wait_for([&] { return device->received.size() >= pings + 3; }));
  EXPECT_FALSE(ended);

  *clock = std::chrono::seconds(40);
  ASSERT_TRUE(wait_for([&] { return ended.has_value(); }));
  EXPECT_EQ(*ended, "preview coordinator lease expired");
}

// A WebSocket ping from the coordinator renews the lease like any message does.
TEST_F(CoordinatorTest, AWebSocketPingFromTheCoordinatorRenewsTheLease) {
  fake->silent = true;
  timings.ping = std::chrono::milliseconds(20);
  const auto start = std::chrono::steady_clock::now();
  auto clock = std::make_shared<std::chrono::steady_clock::duration>();
  timings.now = [start, clock] { return start + *clock; };
  start_session();
  auto device = connected();
  ASSERT_TRUE(device);

  *clock = std::chrono::seconds(30);
  fake->send_ping(device);
  ASSERT_TRUE(wait_for([&] { return device->pongs >= 1; }));

  // 69 seconds from the start, 39 from the ping: still within the lease.
  *clock = std::chrono::seconds(69);
  const std::size_t pings = device->received.size();
  ASSERT_TRUE(wait_for([&] { return device->received.size() >= pings + 3; }));
  EXPECT_FALSE(ended);

  *clock = std::chrono::seconds(70);
  ASSERT_TRUE(wait_for([&] { return ended.has_value(); }));
  EXPECT_EQ(*ended, "preview coordinator lease expired");
}

TEST_F(CoordinatorTest, TheTaskResetsAndReconnectsUntilStopped) {
  timings.retry = std::chrono::milliseconds(100);
  util::TaskTracker tasks(io.get_executor());
  tasks.spawn(run_coordinator_task(coordinator, catalog, peers, outbox, timings), "coordinator");
  auto first = connected();
  ASSERT_TRUE(first);
  fake->send_text(first,
                  catalog_from("dev-a", {service_text("dev-a", "s1", "mac.shop.localhost")}));
  ASSERT_TRUE(wait_for([&] { return catalog->snapshot()->services.size() == 1; }));

  fake->drop(first);
  auto second = connected(2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->received[0], R"({"type":"catalog","services":[]})");
  EXPECT_TRUE(catalog->snapshot()->services.empty());
  EXPECT_EQ(peers->closed_all, 1);

  // The label survives the new session.
  fake->send_text(second,
                  catalog_from("dev-a", {service_text("dev-a", "s1", "mac.shop.localhost")}));
  ASSERT_TRUE(wait_for([&] { return catalog->snapshot()->services.size() == 1; }));
  EXPECT_EQ(catalog->snapshot()->services[0].hostname, "mac-2.shop.localhost");

  tasks.cancel();
  bool stopped = false;
  asio::co_spawn(io, tasks.wait(), [&](std::exception_ptr) { stopped = true; });
  ASSERT_TRUE(wait_for([&] { return stopped; }));
  EXPECT_TRUE(catalog->snapshot()->services.empty());
  EXPECT_EQ(peers->closed_all, 2);
  EXPECT_FALSE(outbox->is_open());
  ASSERT_TRUE(wait_for([&] { return !second->open; }));
}

TEST_F(CoordinatorTest, CancellingTheTaskDuringAnIdleSessionStopsItWithoutReconnecting) {
  timings.retry = std::chrono::milliseconds(50);
  util::TaskTracker tasks(io.get_executor());
  tasks.spawn(run_coordinator_task(coordinator, catalog, peers, outbox, timings), "coordinator");
  auto first = connected();
  ASSERT_TRUE(first);
  // The session waits for its next event when the cancellation comes.
  auto idle = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  wait_for([&] { return std::chrono::steady_clock::now() > idle; });
  tasks.cancel();
  bool stopped = false;
  asio::co_spawn(io, tasks.wait(), [&](std::exception_ptr) { stopped = true; });
  ASSERT_TRUE(wait_for([&] { return stopped; }));
  auto later = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  wait_for([&] { return std::chrono::steady_clock::now() > later; });
  EXPECT_EQ(fake->devices().size(), 1u);
  EXPECT_EQ(peers->closed_all, 1);
  EXPECT_FALSE(outbox->is_open());
}

}  // namespace
}  // namespace rovedizi::preview

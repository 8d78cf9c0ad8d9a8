// Two real engines in the development scope share one registry through the fake edge's
// registry room: writes on either show on the other, presence keeps the device rows' lastSeenAt,
// a dropped socket redials, and a refused socket falls back to HTTP push and pull.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <fstream>
#include <iostream>
#include <iterator>

#include "tests/fakes/session_bus.h"
#include "tests/testing/engine_process.h"
#include "tests/testing/fake_edge.h"
#include "tests/testing/rpc_calls.h"
#include "tests/testing/synced_engines.h"
#include "util/time.h"

namespace rovedizi::tests {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

class RegistrySync : public SyncedEngines {
 protected:
  static std::string watch(RunningEngine& e, const std::string& method) {
    return run(first_item_of(e.port(), e.token(), method));
  }
  static json::object workspace(RunningEngine& e) {
    auto reply = json::parse(call(e, "SyncStatus", nullptr)).as_object();
    const auto& ws = reply["workspace"];
    return ws.is_object() ? ws.as_object() : json::object{};
  }
  bool connected(RunningEngine& e) {
    auto s = workspace(e);
    return s.contains("connected") && s.at("connected") == true;
  }
  // The fake's stored rows of the registry room "org" with this id.
  std::size_t stored_rows(const std::string& id) const {
    std::ifstream in(edge_->folder / "rooms.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.empty()) return 0;
    const auto rows = json::parse(text).at("org").at("rows").as_object();
    std::size_t count = 0;
    for (const auto& [key, row] : rows) {
      const auto& got = row.at("id");
      if (got.is_string() && got.get_string() == id) ++count;
    }
    return count;
  }
  static bool shows_chat(RunningEngine& e, const std::string& id, const std::string& needle = "") {
    const std::string chats = watch(e, "WatchChats");
    return chats.find("\"id\":\"" + id + "\"") != std::string::npos &&
           chats.find(needle) != std::string::npos;
  }
};

TEST_F(RegistrySync, TwoEnginesShareTheRegistryThroughTheRoomAndOverHttp) {
  const std::string a_id = a_->device_id();
  const std::string b_id = b_->device_id();
  // A says hello on its room socket with its cursor and device; the token never reaches a log.
  ASSERT_TRUE(app::testing::eventually(
      [&] {
        for (const auto& r : edge_->requests("/registry/org/ws")) {
          if (r.at("method") == "WS" && r.at("body").as_object().at("t") == "hello" &&
              r.at("body").as_object().at("device") == json::value(a_id))
            return r.at("body").as_object().contains("cursor");
        }
        return false;
      },
      30s));
  // Each lists the other among its devices.
  ASSERT_TRUE(app::testing::eventually(
      [&] { return watch(*a_, "WatchDevices").find(b_id) != std::string::npos; }, 60s));
  ASSERT_TRUE(app::testing::eventually(
      [&] { return watch(*b_, "WatchDevices").find(a_id) != std::string::npos; }, 60s));

  // SyncStatus "workspace": the nine keys in order, connected.
  json::object status;
  ASSERT_TRUE(app::testing::eventually(
      [&] {
        status = workspace(*a_);
        return status.contains("connected") && status.at("connected") == true;
      },
      30s));
  std::vector<std::string> keys;
  for (const auto& [k, v] : status) keys.emplace_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"connected", "synced", "lastPushedMs", "lastAckMs", "rejoins",
                                      "probes", "fullResyncs", "disconnects", "rejected"}));

  // createChat on A shows on B; renameChat on B shows on A.
  EXPECT_EQ(
      call(*a_, "Mutate",
           json::parse(R"({"op":"createChat","chatId":"c-sync","deviceId":")" + a_id + R"("})")),
      R"({"ok":true})");
  ASSERT_TRUE(app::testing::eventually([&] { return shows_chat(*b_, "c-sync"); }, 60s));
  EXPECT_EQ(
      call(*b_, "Mutate", json::parse(R"({"op":"renameChat","chatId":"c-sync","title":"From B"})")),
      R"({"ok":true})");
  ASSERT_TRUE(app::testing::eventually(
      [&] { return shows_chat(*a_, "c-sync", "\"title\":\"From B\""); }, 60s));

  // ProbeSync: a probe frame and a GET of /health.
  EXPECT_EQ(call(*a_, "ProbeSync", nullptr), "{}");
  EXPECT_TRUE(app::testing::eventually(
      [&] {
        for (const auto& r : edge_->requests("/registry/org/ws")) {
          if (r.at("method") == "WS" && r.at("body").as_object().at("t") == "probe") return true;
        }
        return false;
      },
      30s));
  EXPECT_TRUE(app::testing::eventually([&] { return !edge_->requests("/health").empty(); }, 30s));

  // A dropped socket: A redials at once and says hello again; a write made meanwhile arrives.
  edge_->drop_sockets();
  EXPECT_EQ(
      call(*a_, "Mutate",
           json::parse(R"({"op":"createChat","chatId":"c-dropped","deviceId":")" + a_id + R"("})")),
      R"({"ok":true})");
  ASSERT_TRUE(app::testing::eventually([&] { return shows_chat(*b_, "c-dropped"); }, 60s));
  ASSERT_TRUE(app::testing::eventually(
      [&] {
        auto s = workspace(*a_);
        return s.contains("rejoins") && s.at("rejoins").to_number<std::uint64_t>() >= 1 &&
               s.at("disconnects").to_number<std::uint64_t>() >= 1;
      },
      60s));

  // Refused sockets: writes go by POST .../push with a Bearer header and no token in the
  // query, and B pulls them with GET .../rows?since=N&beat=1.
  edge_->configure({{"refuseSockets", json::array{"user@org"}}});
  edge_->drop_sockets();
  EXPECT_EQ(call(*a_, "Mutate",
                 json::parse(R"({"op":"renameChat","chatId":"c-sync","title":"Over HTTP"})")),
            R"({"ok":true})");
  ASSERT_TRUE(app::testing::eventually(
      [&] { return shows_chat(*b_, "c-sync", "\"title\":\"Over HTTP\""); }, 90s));
  const auto pushes = edge_->requests("/registry/org/push");
  ASSERT_FALSE(pushes.empty());
  for (const auto& p : pushes) {
    EXPECT_EQ(p.at("auth"), "Bearer");
    EXPECT_TRUE(p.at("body").as_object().contains("batch"));
    EXPECT_TRUE(p.at("body").as_object().contains("ops"));
  }
  bool pulled = false;
  for (const auto& r : edge_->requests("/registry/org/rows?since=", true)) {
    pulled = pulled || r.at("path").as_string().ends_with("&beat=1");
  }
  EXPECT_TRUE(pulled);

  // Allowed again, the socket returns.
  edge_->configure({});
  ASSERT_TRUE(app::testing::eventually(
      [&] {
        auto s = workspace(*a_);
        return s.contains("connected") && s.at("connected") == true;
      },
      60s));

  // No room URL (which carries the token) in either engine's log.
  for (auto* e : {a_.get(), b_.get()}) {
    EXPECT_EQ(e->child().err().find("/ws?token"), std::string::npos);
    EXPECT_EQ(e->child().err().find("user%40org"), std::string::npos);
  }
}

// Writes queued while the edge is down survive an engine stopped by SIGTERM or killed by
// SIGKILL and arrive once the edge is back (restarted with its rooms); the cursor survives the
// restart; one row per id everywhere.
class RegistrySyncStopped : public RegistrySync, public ::testing::WithParamInterface<int> {};

TEST_P(RegistrySyncStopped, QueuedWritesSurviveTheEngineAndARestartedEdge) {
  const std::string a_id = a_->device_id();
  ASSERT_TRUE(app::testing::eventually([&] { return connected(*a_) && connected(*b_); }, 60s));
  const std::string url = edge_->url();
  const int port = edge_->port;
  edge_->stop();
  for (const char* id : {"c-k1", "c-k2", "c-k3"}) {
    EXPECT_EQ(call(*a_, "Mutate",
                   json::parse(std::string(R"({"op":"createChat","chatId":")") + id +
                               R"(","deviceId":")" + a_id + R"("})")),
              R"({"ok":true})");
  }
  a_->child().signal(GetParam());
  a_->child().wait();
  a_ = start_on(dir_a_, url);
  ASSERT_TRUE(a_->listening()) << a_->child().err();
  const auto hellos_before = edge_->requests("/registry/org/ws").size();
  edge_ = std::make_unique<FakeEdge>(dir_.path() / "edge", port);
  ASSERT_EQ(edge_->port, port);
  for (const char* id : {"c-k1", "c-k2", "c-k3"}) {
    ASSERT_TRUE(app::testing::eventually([&] { return shows_chat(*b_, id); }, 90s)) << id;
    EXPECT_EQ(stored_rows(id), 1u) << id;
  }
  // The restarted engine's hello carries the cursor it had, not null. Its writes can reach the
  // other engine over HTTP before it dials the socket again on its back-off: the hello is
  // waited for.
  std::optional<json::value> cursor;
  ASSERT_TRUE(app::testing::eventually(
      [&] {
        const auto requests = edge_->requests("/registry/org/ws");
        for (std::size_t i = hellos_before; i < requests.size(); ++i) {
          const auto& r = requests[i];
          if (r.at("method") != "WS") continue;
          const auto& body = r.at("body").as_object();
          if (body.at("t") == "hello" && body.at("device") == json::value(a_id))
            cursor = body.at("cursor");
        }
        return cursor.has_value();
      },
      60s))
      << "no hello from the restarted engine";
  EXPECT_TRUE(cursor->is_number() && cursor->to_number<std::uint64_t>() > 0)
      << json::serialize(*cursor);
  const std::string chats = watch(*a_, "WatchChats");
  for (const char* id : {"c-k1", "c-k2", "c-k3"}) {
    const std::string needle = std::string("\"id\":\"") + id + "\"";
    EXPECT_EQ(chats.find(needle), chats.rfind(needle)) << id;  // one row per id
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, RegistrySyncStopped, ::testing::Values(SIGTERM, SIGKILL),
                         [](const auto& info) {
                           return std::string(info.param == SIGTERM ? "Sigterm" : "Sigkill");
                         });

// One engine whose registry room has not synced in this run: the edge is down when it starts.
// Until the room's first sync the sidebar pins, which no row holds yet, refuse changes (a local
// start would replace the pins the room holds); once the room has synced they take them.
class PinsBeforeTheFirstSync : public RegistrySync {
 protected:
  void SetUp() override {
    edge_ = std::make_unique<FakeEdge>(dir_.path() / "edge");
    ASSERT_GT(edge_->port, 0) << "the fake edge did not start";
    port_ = edge_->port;
    url_ = edge_->url();
    edge_->stop();
    a_ = start_on(dir_a_, url_);
    ASSERT_TRUE(a_->listening()) << a_->child().err();
  }
  int port_ = 0;
  std::string url_;
};

TEST_F(PinsBeforeTheFirstSync, PinChangesWaitForTheRoomsFirstSync) {
  create_chat(*a_, "c-pin");
  const auto pin = json::parse(R"({"op":"changeSidebarPin","change":{"action":"pin",)"
                               R"("sessionId":"c-pin"}})");
  EXPECT_EQ(call(*a_, "Mutate", pin), "error: Pins are still syncing");
  EXPECT_EQ(watch(*a_, "WatchSidebarPreferences").find("c-pin"), std::string::npos);

  edge_ = std::make_unique<FakeEdge>(dir_.path() / "edge", port_);
  ASSERT_EQ(edge_->port, port_);
  ASSERT_TRUE(app::testing::eventually(
      [&] {
        auto s = workspace(*a_);
        return s.contains("synced") && s.at("synced") == true;
      },
      90s));
  EXPECT_NE(call(*a_, "Mutate", pin).find("c-pin"), std::string::npos);
  EXPECT_NE(watch(*a_, "WatchSidebarPreferences").find("c-pin"), std::string::npos);
}

// One engine with a desktop notification service on a private session bus: once its registry
// room is up past the first seconds, an edge that goes away raises one banner that the engine
// is trying to reconnect.
class ConnectionBanner : public RegistrySync {
 protected:
  // The engine says at debug when the first seconds are over.
  ConnectionBanner() { log_level_ = "debug"; }
  void SetUp() override {
    bus_.emplace();  // the engine finds it through DBUS_SESSION_BUS_ADDRESS
    edge_ = std::make_unique<FakeEdge>(dir_.path() / "edge");
    ASSERT_GT(edge_->port, 0) << "the fake edge did not start";
    a_ = start(dir_a_);
    ASSERT_TRUE(a_->listening()) << a_->child().err();
  }
  std::vector<json::object> connection_banners() const {
    std::vector<json::object> out;
    for (auto& banner : bus_->banners()) {
      if (banner.at("summary") == "Connection unavailable") out.push_back(std::move(banner));
    }
    return out;
  }
  std::optional<SessionBus> bus_;
};

TEST_F(ConnectionBanner, ARegistryRoomThatGoesDownRaisesOneBanner) {
  ASSERT_TRUE(app::testing::eventually(
      [&] {
        return watch(*a_, "WatchConnectivity").find(R"("state":"connected")") != std::string::npos;
      },
      60s));
  // The first seconds after start settle the state without banners; the engine says when they
  // are over.
  ASSERT_TRUE(app::testing::eventually(
      [&] {
        return a_->child().err().find(
                   "desktop banners: a lost connection is announced from now on") !=
               std::string::npos;
      },
      60s));
  EXPECT_TRUE(connection_banners().empty());

  edge_->stop();
  ASSERT_TRUE(app::testing::eventually([&] { return !connection_banners().empty(); }, 60s))
      << a_->child().err();
  const auto banners = connection_banners();
  ASSERT_EQ(banners.size(), 1u);
  EXPECT_EQ(banners[0].at("body"), "Rovedizi is trying to reconnect");

  // WatchConnectivity names the room's last failure and, while a dial waits, its time.
  json::object snapshot;
  ASSERT_TRUE(app::testing::eventually(
      [&] {
        snapshot = json::parse(watch(*a_, "WatchConnectivity")).as_object();
        return snapshot.contains("lastFailure") &&
               snapshot.at("retryAtMs").to_number<std::int64_t>() > 0;
      },
      60s))
      << json::serialize(snapshot);
  EXPECT_EQ(snapshot.at("state"), "reconnecting");
  EXPECT_GT(snapshot.at("retryAtMs").to_number<std::int64_t>(), util::now_unix_ms() - 60'000);
}

}  // namespace
}  // namespace rovedizi::tests

// The registry room of a real engine in a network namespace of its own, where deleting and
// adding the default route on the loopback interface is what the path monitor sees while
// 127.0.0.1 keeps working: with the route gone the engine parks its reconnect back-offs and a
// dropped room waits; with the route back it redials at once, long before the parked 30 s.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <iostream>

#include "tests/testing/engine_process.h"
#include "tests/testing/fake_edge.h"
#include "tests/testing/rpc_calls.h"

namespace rovedizi::tests {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr const char* kInner = "ROVEDIZI_NETNS_ROOM_INNER";

int run_command(const std::vector<std::string>& argv) {
  app::testing::Child child(argv, app::testing::environment_with({}), ".");
  const int status = child.wait();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::size_t hellos(const FakeEdge& edge) {
  std::size_t count = 0;
  for (const auto& r : edge.requests("/registry/org/ws")) {
    if (r.at("method") == "WS" && r.at("body").as_object().at("t") == "hello") ++count;
  }
  return count;
}

bool connected(RunningEngine& engine) {
  auto reply = json::parse(run(call_one(engine.port(), engine.token(), "SyncStatus", nullptr)));
  const auto& ws = reply.as_object()["workspace"];
  return ws.is_object() && ws.as_object().contains("connected") &&
         ws.as_object().at("connected") == true;
}

TEST(NetworkPathRoom, Inner) {
  if (std::getenv(kInner) == nullptr) GTEST_SKIP() << "run by the outer test";
  ASSERT_EQ(run_command({"/usr/sbin/ip", "link", "set", "lo", "up"}), 0);
  ASSERT_EQ(run_command({"/usr/sbin/ip", "route", "add", "default", "dev", "lo"}), 0);
  app::testing::TempDir dir;
  app::testing::TempDir engine_dir;
  FakeEdge edge(dir.path() / "edge");
  ASSERT_GT(edge.port, 0) << "the fake edge did not start";
  RunningEngine engine(engine_dir, {{"ROVEDIZI_EDGE_URL", edge.url()},
                                    {"SSL_CERT_FILE", (edge.folder / "ca.pem").string()},
                                    {"REDUVUDA_ZAVA_VIRAZ", "user@org"},
                                    {"ROVEDIZI_WORKOS_CLIENT_ID", std::nullopt},
                                    {"NO_PROXY", "127.0.0.1"},
                                    {"no_proxy", "127.0.0.1"},
                                    {"HTTPS_PROXY", std::nullopt},
                                    {"https_proxy", std::nullopt},
                                    {"ALL_PROXY", std::nullopt},
                                    {"SPDLOG_LEVEL", "info"}});
  ASSERT_TRUE(engine.listening()) << engine.child().err();
  const auto log_has = [&](const std::string& text) {
    return engine.child().err().find(text) != std::string::npos;
  };
  ASSERT_TRUE(app::testing::eventually([&] { return connected(engine); }, 60s))
      << engine.child().err();

  ASSERT_EQ(run_command({"/usr/sbin/ip", "route", "del", "default", "dev", "lo"}), 0);
  ASSERT_TRUE(app::testing::eventually(
      [&] { return log_has("wake: network path lost; parking reconnect backoffs"); }, 30s));
  // A dropped room waits while the path is lost.
  const std::size_t before = hellos(edge);
  edge.drop_sockets();
  ASSERT_TRUE(app::testing::eventually([&] { return !connected(engine); }, 30s));
  EXPECT_EQ(hellos(edge), before);

  ASSERT_EQ(run_command({"/usr/sbin/ip", "route", "add", "default", "dev", "lo"}), 0);
  ASSERT_TRUE(
      app::testing::eventually([&] { return log_has("wake: network path restored"); }, 30s));
  // Woken by the path, not by the parked 30 s back-off running out.
  EXPECT_TRUE(app::testing::eventually([&] { return hellos(edge) > before; }, 10s))
      << engine.child().err();
  EXPECT_TRUE(app::testing::eventually([&] { return connected(engine); }, 10s));
}

TEST(NetworkPathRoom, ParksWhileTheRouteIsGoneAndRedialsWhenItReturns) {
  if (std::getenv(kInner) != nullptr) GTEST_SKIP() << "inner run";
  if (run_command({"/usr/bin/unshare", "-rn", "true"}) != 0) {
    GTEST_SKIP() << "unshare -rn is refused here: no network namespace for the route test";
  }
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  app::testing::Child inner(
      {"/usr/bin/unshare", "-rn", self, "--gtest_filter=NetworkPathRoom.Inner"},
      app::testing::environment_with({{kInner, "1"}}), ".");
  const int status = inner.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << inner.out() << inner.err();
}

}  // namespace
}  // namespace rovedizi::tests

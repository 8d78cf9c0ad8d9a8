// This computer on the local network, seen from outside real engine processes: inside a network
// namespace of its own with a private avahi-daemon (platform/mdns/testing/mdns_namespace.sh),
// an engine serving paired devices announces itself and withdraws the announcement when remote
// access goes off; another engine lists it as nearby, pairs with it and, when its listener
// moves to another port, is woken by the sighting and connects at the new address.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "app/testing/child.h"
#include "tests/testing/chat_engine.h"
#include "tests/testing/paired_engines.h"
#include "tests/testing/stream_reader.h"
#include "util/json_write.h"

namespace rovedizi {
namespace {
namespace json = boost::json;
using app::testing::eventually;
using app::testing::TempDir;
using tests::Engine;
using tests::free_port;
using tests::StreamReader;

// Divides the tests into two runs of the same binary: the Inner tests skip unless this variable is
// set, and the outer test skips if it is. Only its presence counts, not its value.
constexpr const char* kInner = "ROVEDIZI_MDNS_E2E_INNER";

// Settings shared by the engines here. The default name reappears in the `n=` property that
// InnerAdvertising expects, and the log level has to let through the lines that tests search for
// in an engine's stderr.
std::map<std::string, std::optional<std::string>> env(const std::string& name = "Studio Mac") {
  return {
      {"ROVEDIZI_ADAPTER_PREWARM", "0"}, {"ROVEDIZI_DEVICE_NAME", name}, {"SPDLOG_LEVEL", "info"}};
}

// `avahi-browse -rpt _rovedizi._tcp`'s resolved lines ("=;iface;proto;name;...").
std::vector<std::string> resolved_lines() {
  // `-t` makes the browser exit once it has dumped what it knows, so the wait below ends; `-r`
  // resolves each service and `-p` prints the fields separated by semicolons.
  app::testing::Child browser({"/usr/bin/avahi-browse", "-rpt", "_rovedizi._tcp"},
                              app::testing::environment_with({}), ".");
  // The output is read only after the process has ended, so the list is complete.
  browser.wait();
  std::vector<std::string> out;
  std::istringstream in(browser.out());
  for (std::string line; std::getline(in, line);)
    if (line.rfind("=;", 0) == 0) out.push_back(line);
  return out;
}

bool any_line_has(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Compares two views of the announcement: what the engine says in RemoteStatus, and what
// avahi-browse, a separate program, finds on the network.
TEST(MdnsEngines, InnerAdvertising) {
  if (std::getenv(kInner) == nullptr) GTEST_SKIP() << "run by the outer test";
  TempDir dir;
  Engine engine(dir, env());
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  // The port is chosen here and not left to the engine, because the expected addresses and the
  // browse line are built from it.
  const std::uint16_t port = free_port();
  auto on = engine.value("SetRemoteAccess",
                         R"({"enabled":true,"bind":"lan","port":)" + std::to_string(port) + "}");
  ASSERT_TRUE(on.is_object()) << util::json_compact(on);
  auto status = engine.value("RemoteStatus", "null");
  EXPECT_EQ(status.at("listening"), true);
  EXPECT_EQ(status.at("advertised"), true) << engine.process().child().err();
  const std::string p = std::to_string(port);
  std::vector<std::string> addresses;
  for (const auto& a : status.at("addresses").as_array()) addresses.emplace_back(a.as_string());
  // Sorted so that the comparison doesn't depend on the order in which the engine lists its
  // addresses.
  std::sort(addresses.begin(), addresses.end());
  EXPECT_EQ(addresses, (std::vector<std::string>{"10.77.0.1:" + p, "10.77.0.2:" + p}));

  const std::string id = engine.process().device_id();
  // The service instance carries the first 12 characters of the device id: an id that starts with
  // "0123456789abcdef" gives "rovedizi-0123456789ab".
  const std::string instance = "rovedizi-" + id.substr(0, 12);
  const std::string fp = std::string(status.at("fingerprint").as_string());
  // avahi-browse shows one of the host's addresses per line, and the TXT properties last first
  // (they are sent as v, id, fp, n).
  const std::string service =
      ";" + instance + ";_rovedizi._tcp;local;" + instance + ".local;10.77.0.";
  const std::string rest =
      ";" + p + ";\"n=Studio Mac\" \"fp=" + fp + "\" \"id=" + id + "\" \"v=1\"";
  std::vector<std::string> lines;
  EXPECT_TRUE(eventually(
      [&] {
        lines = resolved_lines();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
          // `rest` is searched for from the place where `service` was found, so both belong to the
          // same entry in the right order. ends_with then rules out further properties after
          // `v=1`.
          const auto at = l.find(service);
          return at != std::string::npos && l.find(rest, at) != std::string::npos &&
                 l.ends_with(rest);
        });
      },
      std::chrono::seconds(60)))
      << service << " ... " << rest << "\n"
      << testing::PrintToString(lines) << engine.process().child().err();

  // The reply must already report both as off. The browser is polled after that, since the
  // withdrawal has to travel through the daemon before the entry is gone.
  auto off = engine.value("SetRemoteAccess", R"({"enabled":false})");
  EXPECT_EQ(off.at("advertised"), false);
  EXPECT_EQ(off.at("listening"), false);
  EXPECT_TRUE(eventually([&] { return !any_line_has(resolved_lines(), instance); },
                         std::chrono::seconds(60)));
}

// A daemon that cannot be reached: the listener runs, nothing is announced, and the warning
// names Avahi's reason.
TEST(MdnsEngines, InnerWithoutADaemon) {
  if (std::getenv(kInner) == nullptr) GTEST_SKIP() << "run by the outer test";
  TempDir dir;
  auto vars = env();
  // Avahi's client library reaches the daemon over the D-Bus system bus. An address at which no
  // socket exists cuts off this one engine and leaves the namespace's daemon running for the other
  // tests.
  vars["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/rovedizi-bus";
  vars["SPDLOG_LEVEL"] = "info";
  Engine engine(dir, vars);
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  auto on = engine.value("SetRemoteAccess", R"({"enabled":true,"bind":"lan","port":)" +
                                                std::to_string(free_port()) + "}");
  ASSERT_TRUE(on.is_object()) << util::json_compact(on);
  // A failed announcement doesn't fail the call: remote access is on and listening, and only
  // `advertised` is false.
  EXPECT_EQ(on.at("listening"), true);
  EXPECT_EQ(on.at("advertised"), false);
  // The warning is looked for in the engine's stderr and polled, as it may be written after the
  // reply has come.
  EXPECT_TRUE(eventually([&] {
    return engine.process().child().err().find(
               "remote: mDNS advertisement failed error=mdns: Daemon not running") !=
           std::string::npos;
  })) << engine.process().child().err();
}

// Works on stream items and call replies alike, as long as they have a `hosts` array. It returns a
// copy of the row, so the result stays valid after the item is gone; nullopt means no such host or
// no list.
std::optional<json::value> host_row(const json::value& item, const std::string& id) {
  if (!item.is_object() || !item.as_object().contains("hosts")) return std::nullopt;
  for (const auto& r : item.at("hosts").as_array())
    if (r.at("id") == json::value(id)) return r;
  return std::nullopt;
}

// Also used to move a running listener: a second call with another port changes where it listens.
json::value enable_lan(Engine& engine, std::uint16_t port) {
  return engine.value("SetRemoteAccess",
                      R"({"enabled":true,"bind":"lan","port":)" + std::to_string(port) + "}");
}

// B pairs with A through A's link and A approves observe.
void pair_by_link(Engine& a, Engine& b) {
  // The order is fixed: the link must exist before B can use it, and A has a request to approve
  // only once B has started AddRemoteHost. The reader stays open throughout, because the `paired`
  // event arrives on that same stream.
  auto offer = a.value("BeginPairing", "null");
  StreamReader adding(b, "AddRemoteHost",
                      R"({"link":)" + util::json_compact(offer.at("uri")) + "}");
  const json::value pending = tests::wait_pending(a);
  ASSERT_TRUE(pending.is_object());
  // json_compact writes the request id with its quotes, so it can be put straight into the JSON
  // text.
  a.value("ApprovePairing", R"({"requestId":)" + util::json_compact(pending.at("requestId")) +
                                R"(,"scopes":["observe"]})");
  EXPECT_TRUE(adding.wait([](const json::value& v) {
    return v.is_object() && v.as_object().contains("event") && v.at("event") == "paired";
  }));
}

// Engine A is the announced host and B the one that looks for it. The steps follow on from each
// other: B sees A, pairs, connects, and then has to find A again after its port changes.
TEST(MdnsEngines, InnerNearbyHostsAndTheSightingWake) {
  if (std::getenv(kInner) == nullptr) GTEST_SKIP() << "run by the outer test";
  TempDir dir_a, dir_b;
  Engine a(dir_a, env("Alpha Host"));
  Engine b(dir_b, env("Beta Box"));
  ASSERT_TRUE(a.listening() && b.listening());
  const std::uint16_t first = free_port();
  ASSERT_EQ(enable_lan(a, first).at("advertised"), true) << a.process().child().err();
  const std::string a_id = a.process().device_id();
  const std::string fp = std::string(a.value("RemoteStatus", "null").at("fingerprint").as_string());
  const std::string p1 = std::to_string(first);

  // Listed with its id, name, fingerprint and both addresses in order, not paired yet.
  StreamReader nearby(b, "WatchNearbyHosts", "null");
  // The address set fills as the host's address records arrive.
  auto seen = nearby.wait([&](const json::value& item) {
    // An item with only one address is not enough: the exact row compared below needs both.
    auto r = host_row(item, a_id);
    return r && r->at("addresses").as_array().size() == 2;
  });
  ASSERT_TRUE(seen) << b.process().child().err();
  // The serialized text is compared, so the order of the members and of the addresses is checked
  // along with their values.
  EXPECT_EQ(util::json_compact(*host_row(*seen, a_id)),
            R"({"id":")" + a_id + R"(","name":"Alpha Host","fingerprint":")" + fp +
                R"(","addresses":["10.77.0.1:)" + p1 + R"(","10.77.0.2:)" + p1 +
                R"("],"paired":false})");
  // The one-time call must give the same row as the stream, and no other host beside it.
  EXPECT_EQ(util::json_compact(b.value("ListNearbyHosts", "null")),
            util::json_compact(
                json::value(json::object{{"hosts", json::array{*host_row(*seen, a_id)}}})));
  // The engine's own advertisement never shows in its own list.
  {
    StreamReader own(a, "WatchNearbyHosts", "null");
    // Any first item will do. The first one is what gets compared, and it must be an empty list.
    ASSERT_TRUE(own.wait([](const json::value&) { return true; }));
    EXPECT_EQ(util::json_compact(own.items().front()), R"({"hosts":[]})");
  }

  pair_by_link(a, b);
  // The stream opened before the pairing is still in use, so the change of `paired` has to arrive
  // on it without a new call.
  EXPECT_TRUE(nearby.wait([&](const json::value& item) {
    auto r = host_row(item, a_id);
    return r && r->at("paired") == true;
  }));
  // B must be connected at the old port first; otherwise the later connection would not show a
  // recovery from the move.
  ASSERT_TRUE(eventually(
      [&] {
        auto r = host_row(b.value("ListRemoteHosts", "null"), a_id);
        return r && r->at("state") == "connected";
      },
      std::chrono::seconds(60)));

  // The listener moves: the stored addresses refuse, the sighting wakes the connection and the
  // new address becomes the first of the record.
  const std::uint16_t second = free_port();
  // From here on nothing tells B about the new port except the announcement on the network.
  ASSERT_EQ(enable_lan(a, second).at("advertised"), true);
  const std::string p2 = std::to_string(second);
  // The log line shows that a sighting took place; the next check shows where the connection ended
  // up.
  EXPECT_TRUE(eventually(
      [&] {
        return b.process().child().err().find(
                   "remote: paired host seen on the local network host=" + a_id) !=
               std::string::npos;
      },
      std::chrono::seconds(60)))
      << b.process().child().err();
  std::optional<json::value> moved;
  EXPECT_TRUE(eventually(
      [&] {
        // Only the port is checked, for example an address that ends in ":40001", since B may have
        // connected to either of A's two IP addresses.
        moved = host_row(b.value("ListRemoteHosts", "null"), a_id);
        return moved && moved->at("state") == "connected" &&
               moved->as_object().contains("address") &&
               moved->at("address").as_string().ends_with(":" + p2);
      },
      std::chrono::seconds(60)))
      << (moved ? util::json_compact(*moved) : "none");
  // EXPECT_TRUE lets the test go on after a failure, so `moved` may be empty here and must be
  // tested before it is read.
  if (moved) {
    EXPECT_EQ(moved->at("addresses").as_array().front(), moved->at("address"));
  }
}

// The test an ordinary run executes. It starts this same binary again in new mount and network
// namespaces and passes if the Inner tests pass there.
TEST(MdnsEngines, InANamespaceOfTheirOwn) {
  if (std::getenv(kInner) != nullptr) GTEST_SKIP() << "inner run";
  {
    // Tries out whether namespaces may be created at all, with a command that does nothing. A
    // refusal skips the test, so it doesn't look like a failure of the mDNS code.
    app::testing::Child probe({"/usr/bin/unshare", "-mn", "true"},
                              app::testing::environment_with({}), ".");
    const int status = probe.wait();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      GTEST_SKIP() << "unshare -mn is refused here: no network namespace for the mDNS tests";
  }
  // readlink doesn't add a terminating zero. The zeroed buffer and the length of one less than its
  // size leave one in place.
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string script =
      std::string(ROVEDIZI_SOURCE_DIR) + "/platform/mdns/testing/mdns_namespace.sh";
  // The filter `Inner*` matches the three inner tests and not this one, and the variable set for
  // the child lets them run. Had the filter matched this test as well, its first check would still
  // keep it from starting itself again.
  app::testing::Child inner(
      {"/usr/bin/unshare", "-mn", script, self, "--gtest_filter=MdnsEngines.Inner*"},
      app::testing::environment_with({{kInner, "1"}}), ".");
  const int status = inner.wait();
  // A child killed by a signal fails as much as one with a nonzero status. Its output is printed
  // here, since the inner failures would not be seen otherwise.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << inner.out() << inner.err();
}

}  // namespace
}  // namespace rovedizi

/*
 * Checks how local-network advertisements become nearby computers and when a sighting wakes a
 * waiting connection. The tests follow the data in order: read_instance validates one
 * advertisement, InstanceTable merges instances by id and reports whether its list changed, and
 * take_nearby_list compares that list with the known hosts and sets a connection's wake flag
 * within WakeLimits. Events are built by hand and times are passed in as values, so the tests
 * neither browse a network nor sleep.
 */
#include "engine/devices/remote_peers/nearby.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <unistd.h>
#include "engine/devices/remote_peers/peers.h"
#include "remote/link/identity.h"

#include <filesystem>

namespace rovedizi::remote_peers {
namespace {
namespace asio = boost::asio;
using boost::asio::ip::make_address;
using platform::mdns::BrowseEvent;
using platform::mdns::TxtProperty;

constexpr const char* kFp = "1a2b-3c4d-5e6f-7a8b";

// The defaults form an advertisement that read_instance accepts, so a case spells out only what it
// varies. Passing nullopt for v or n leaves the key out altogether, which differs from a key that
// is present without a value.
std::vector<TxtProperty> txt(std::string id = "host-1", std::string fp = kFp,
                             std::optional<std::string> n = std::string("Alpha Host"),
                             std::optional<std::string> v = std::string("1")) {
  std::vector<TxtProperty> out;
  if (v) out.push_back({"v", *v});
  out.push_back({"id", id});
  out.push_back({"fp", fp});
  if (n) out.push_back({"n", *n});
  return out;
}

// make_address throws on malformed text, so a mistyped address in a test fails there instead of
// being dropped quietly.
std::vector<platform::mdns::address> ips(std::initializer_list<const char*> list) {
  std::vector<platform::mdns::address> out;
  for (const char* a : list) out.push_back(make_address(a));
  return out;
}

TEST(NearbyInstance, ReadsOnlyWellFormedInstances) {
  struct Case {
    const char* what;
    std::uint16_t port;
    std::vector<TxtProperty> txt;
    bool listed;
  };
  // Each refused row differs from the well-formed one in a single respect, so a failure points at
  // one rule. The group-of-five row keeps the right total length of 19 characters and three
  // dashes; only the position of a dash is wrong, which a check of length alone would miss.
  const Case cases[] = {
      {"well formed", 7000, txt(), true},
      {"port 0", 0, txt(), false},
      {"v 2", 7000, txt("host-1", kFp, "n", "2"), false},
      {"v 1.0", 7000, txt("host-1", kFp, "n", "1.0"), false},
      {"v missing", 7000, txt("host-1", kFp, "n", std::nullopt), false},
      {"three groups", 7000, txt("host-1", "1a2b-3c4d-5e6f"), false},
      {"a group of five", 7000, txt("host-1", "1a2b3-c4d-5e6f-7a8b"), false},
      {"not hex", 7000, txt("host-1", "1a2b-3c4d-5e6f-7a8g"), false},
      {"upper-case hex is listed", 7000, txt("host-1", "1A2B-3C4D-5E6F-7A8B"), true},
      {"id of 129 bytes", 7000, txt(std::string(129, 'a')), false},
      {"id of 128 bytes", 7000, txt(std::string(128, 'a')), true},
      {"id with a space", 7000, txt("host 1"), false},
      {"empty id", 7000, txt(""), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_instance(c.port, ips({"10.0.0.1"}), c.txt).has_value(), c.listed) << c.what;
  }
  // Keys match in any case; a key without a value reads as empty.
  std::vector<TxtProperty> upper = {{"V", "1"}, {"ID", "host-1"}, {"Fp", kFp}, {"N", std::nullopt}};
  auto read = read_instance(7000, ips({"10.0.0.1"}), upper);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->name, "Computer");
}

TEST(NearbyInstance, TrimsIdsAndCleansNames) {
  struct Case {
    std::optional<std::string> n;
    std::string name;
  };
  // A name that can't be used is replaced, not cut: 65 characters give "Computer", not the first
  // 64. Control characters are dropped first, so "Al\x07pha" survives as "Alpha", while a name
  // with nothing left or with invalid UTF-8 falls back.
  const Case cases[] = {
      {"Alpha Host", "Alpha Host"}, {std::string(65, 'x'), "Computer"}, {"\x01\x02 \t", "Computer"},
      {"Al\x07pha", "Alpha"},       {std::nullopt, "Computer"},         {"\xff\xfe", "Computer"},
  };
  for (const Case& c : cases) {
    auto read = read_instance(7000, ips({"10.0.0.1"}), txt("  host-1 ", kFp, c.n));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->id, "host-1");
    EXPECT_EQ(read->name, c.name);
  }
}

TEST(NearbyInstance, AddressesAreUsableSortedIpv4FirstAtMostEight) {
  // Link-local, multicast and unspecified addresses don't count, and an instance left with no
  // address isn't listed at all.
  EXPECT_FALSE(read_instance(
      7000, ips({"fe80::1", "169.254.1.1", "224.0.0.251", "0.0.0.0", "::", "ff02::fb"}), txt()));
  auto read = read_instance(
      7000,
      ips({"fd00::2", "10.0.0.9", "10.0.0.3", "127.0.0.1", "fe80::1", "10.0.0.3", "fd00::1",
           "10.0.0.1", "10.0.0.2", "10.0.0.4", "10.0.0.5", "255.255.255.255"}),
      txt());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->addresses,
            (std::vector<std::string>{"10.0.0.1:7000", "10.0.0.2:7000", "10.0.0.3:7000",
                                      "10.0.0.4:7000", "10.0.0.5:7000", "10.0.0.9:7000",
                                      "127.0.0.1:7000", "255.255.255.255:7000"}));
  auto v6 = read_instance(7000, ips({"fd00::2", "fd00::1"}), txt());
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->addresses, (std::vector<std::string>{"[fd00::1]:7000", "[fd00::2]:7000"}));
}

BrowseEvent resolved(std::string full, std::vector<TxtProperty> t,
                     std::vector<platform::mdns::address> a, std::uint16_t port = 7000) {
  BrowseEvent e;
  e.kind = BrowseEvent::Kind::resolved;
  e.full_name = std::move(full);
  e.port = port;
  e.addresses = std::move(a);
  e.txt = std::move(t);
  return e;
}

// A removal carries only the full name, so the table has to find the instance by that name and not
// by the id in its TXT data.
BrowseEvent removed(std::string full) {
  BrowseEvent e;
  e.kind = BrowseEvent::Kind::removed;
  e.full_name = std::move(full);
  return e;
}

TEST(NearbyTable, ChangesOwnInstanceMergingAndTheLimit) {
  InstanceTable table("me");
  // apply returns true only when the list changed. The table was built with the id "me", so an
  // advertisement with that id is ignored.
  EXPECT_FALSE(table.apply(resolved("own", txt("me"), ips({"10.0.0.1"}))));
  EXPECT_TRUE(table.apply(resolved("b1", txt("b", kFp, "Beta"), ips({"10.0.0.2"}))));
  EXPECT_FALSE(table.apply(resolved("b1", txt("b", kFp, "Beta"), ips({"10.0.0.2"}))));
  EXPECT_TRUE(table.apply(resolved("a1", txt("a", kFp, "Alpha"), ips({"10.0.0.3"}))));
  // A second instance of the same id adds its addresses to that row.
  EXPECT_TRUE(table.apply(resolved("a2", txt("a", kFp, "Alpha"), ips({"10.0.0.4", "10.0.0.3"}))));
  auto list = table.nearby_list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "a");
  EXPECT_EQ(list[0].addresses.size(), 2u);
  EXPECT_EQ(list[1].id, "b");
  EXPECT_TRUE(table.apply(removed("b1")));
  EXPECT_FALSE(table.apply(removed("b1")));
  EXPECT_EQ(table.nearby_list().size(), 1u);

  // 32 instances are held; a 33rd waits until one leaves; a held one is still replaced.
  InstanceTable full("me");
  // Built by appending: g++ 12 at -O3 misreads `"i" + std::to_string(i)` as an overflow.
  const auto numbered = [](char prefix, int i) {
    std::string out(1, prefix);
    out += std::to_string(i);
    return out;
  };
  for (int i = 0; i < 32; ++i)
    EXPECT_TRUE(full.apply(resolved(numbered('i', i), txt(numbered('h', i)), ips({"10.0.0.1"}))));
  EXPECT_FALSE(full.apply(resolved("i32", txt("h32"), ips({"10.0.0.1"}))));
  EXPECT_TRUE(full.apply(resolved("i0", txt("h0"), ips({"10.0.0.9"}))));
  EXPECT_TRUE(full.apply(removed("i1")));
  // The true result shows that i32 was not kept in reserve when it was turned away: it enters the
  // list only when its event is applied again after i1 has left.
  EXPECT_TRUE(full.apply(resolved("i32", txt("h32"), ips({"10.0.0.1"}))));
  EXPECT_EQ(full.nearby_list().size(), 32u);
}

TEST(NearbyWakes, OncePerListAndAtMostEveryFiveSeconds) {
  using namespace std::chrono_literals;
  // may_wake only asks; woke records the list and the time. After a wake at t0 the same list stays
  // refused an hour later, while a different list is refused at 4999 ms and allowed at 5000 ms.
  // Limits are kept per id, so "other" is unaffected.
  WakeLimits limits;
  const WakeLimits::Clock::time_point t0{};
  const std::vector<std::string> one{"10.0.0.2:7000"}, two{"10.0.0.3:7000"};
  EXPECT_TRUE(limits.may_wake("h", one, t0));
  limits.woke("h", one, t0);
  EXPECT_FALSE(limits.may_wake("h", one, t0 + 1h));
  EXPECT_FALSE(limits.may_wake("h", two, t0 + 4999ms));
  EXPECT_TRUE(limits.may_wake("h", two, t0 + 5s));
  EXPECT_TRUE(limits.may_wake("other", one, t0));
}

// A peers object with one known host and its connection, fed nearby lists directly.
struct PeersFixture {
  // Declared before peers so that it is destroyed after it, because peers holds this context's
  // executor. The context is never run and start is never called, so no connection task consumes
  // the wake flag.
  asio::io_context io;
  RemotePeersPtr peers;
  KnownHost host;
  PeersFixture() {
    // Nothing is read or written there: the file is missing, so the list starts empty.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("rovedizi-nearby-none-" + std::to_string(::getpid()));
    PeersOptions options{io.get_executor(), dir, "me", "Me", "linux"};
    peers = load(options);
    host.id = "host-1";
    host.name = "Alpha Host";
    host.host_key = remote_link::Key32{7};
    host.addrs = {"10.0.0.1:7000"};
    // Set directly, past change_known_hosts, so that no file is written. The connection is filled
    // in by hand as well, because ensure_connection does nothing until start has run.
    peers->store.hosts = {host};
    auto& c = peers->connections[host.id];
    c.wake = std::make_shared<Wake>(io.get_executor());
    c.state = HostConnectionState::offline;
  }
  Wake& wake() { return *peers->connections[host.id].wake; }
  // The fingerprint comes from the host's own key, so a sighting matches the record unless a test
  // alters it.
  NearbyHost sighting(std::vector<std::string> addresses) const {
    return {host.id, "Alpha Host", remote_link::identity::fingerprint(host.host_key),
            std::move(addresses)};
  }
};

TEST(NearbyWakes, OnlyAWaitingConnectionSeenAtANewAddressWithItsKey) {
  using namespace std::chrono_literals;
  PeersFixture f;
  WakeLimits limits;
  const WakeLimits::Clock::time_point t0{};
  // Seen only at an address its record holds: not woken.
  take_nearby_list(*f.peers, {f.sighting({"10.0.0.1:7000"})}, limits, t0);
  EXPECT_FALSE(f.wake().pending);
  // Another key under the same id: no nearby addresses, no wake, but the row shows paired.
  NearbyHost other = f.sighting({"10.0.0.2:7000"});
  other.fingerprint = "0000-0000-0000-0000";
  take_nearby_list(*f.peers, {other}, limits, t0);
  EXPECT_FALSE(f.wake().pending);
  ASSERT_EQ(f.peers->nearby_list.borrow().size(), 1u);
  EXPECT_TRUE(f.peers->nearby_list.borrow()[0].paired);
  // An upper-case fingerprint never matches.
  NearbyHost upper = f.sighting({"10.0.0.2:7000"});
  for (auto& ch : upper.fingerprint) ch = static_cast<char>(std::toupper(ch));
  EXPECT_TRUE(nearby_addresses({upper}, f.host).empty());
  // A new address: woken once, not again for the same list.
  take_nearby_list(*f.peers, {f.sighting({"10.0.0.1:7000", "10.0.0.2:7000"})}, limits, t0);
  EXPECT_TRUE(f.wake().pending);
  EXPECT_EQ(nearby_addresses(f.peers->nearby, f.host), std::vector<std::string>{"10.0.0.2:7000"});
  f.wake().pending = false;
  take_nearby_list(*f.peers, {f.sighting({"10.0.0.2:7000"})}, limits, t0 + 1h);
  EXPECT_FALSE(f.wake().pending);
  // A connected host is never woken.
  f.peers->connections[f.host.id].state = HostConnectionState::connected;
  take_nearby_list(*f.peers, {f.sighting({"10.0.0.3:7000"})}, limits, t0 + 2h);
  EXPECT_FALSE(f.wake().pending);
  f.peers->connections[f.host.id].state = HostConnectionState::offline;
  // The same list at the same time now wakes, which shows that the sighting made while connected
  // did not use up the allowance.
  take_nearby_list(*f.peers, {f.sighting({"10.0.0.3:7000"})}, limits, t0 + 2h);
  EXPECT_TRUE(f.wake().pending);
}

}  // namespace
}  // namespace rovedizi::remote_peers

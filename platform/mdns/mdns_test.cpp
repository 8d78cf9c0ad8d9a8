#include "platform/mdns/mdns.h"

#include <avahi-common/error.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "app/testing/child.h"
#include "util/testing/executable_copy.h"

namespace rovedizi::platform::mdns {
namespace {

using boost::asio::ip::make_address;

constexpr const char* kInner = "ROVEDIZI_MDNS_INNER";

int run_command(const std::vector<std::string>& argv,
                const std::map<std::string, std::optional<std::string>>& env = {}) {
  app::testing::Child child(argv, app::testing::environment_with(env), ".");
  const int status = child.wait();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Mdns, WithoutADaemonBothSidesFailWithAvahisText) {
  if (std::getenv(kInner) != nullptr) GTEST_SKIP() << "inner run";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/rovedizi-bus", 1);
  ServiceRegistration r{"_rovedizi._tcp",           "rovedizi-test", "rovedizi-test.local", 9,
                        {make_address("10.0.0.1")}, {{"v", "1"}}};
  auto published = Advertisement::publish(r);
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().kind, MdnsError::Kind::Avahi);
  EXPECT_EQ(to_string(published.error()), "Daemon not running");
  auto browse = Browse::start("_rovedizi._tcp");
  ASSERT_FALSE(browse);
  EXPECT_EQ(browse.error().kind, MdnsError::Kind::Avahi);
  EXPECT_EQ(to_string(browse.error()), "Daemon not running");
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(Mdns, ErrorTexts) {
  using Kind = MdnsError::Kind;
  const struct {
    MdnsError error;
    std::string_view text;
  } cases[] = {
      {{Kind::PollNotMade}, "cannot create the poll thread"},
      {{Kind::PollNotStarted}, "cannot start the poll thread"},
      {{Kind::Avahi, AVAHI_ERR_NO_DAEMON}, "Daemon not running"},
      {{Kind::Avahi, AVAHI_ERR_COLLISION}, "Local name collision"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.error), c.text);
}

// The next resolved event of `full_name` that `accept` takes, within 30 s.
template <class F>
std::optional<BrowseEvent> wait_event(BrowseEvents& events, F accept) {
  std::optional<BrowseEvent> found;
  std::thread reader([&] {
    while (auto e = events.next()) {
      if (accept(*e)) {
        found = std::move(e);
        return;
      }
    }
  });
  const bool done =
      app::testing::eventually([&] { return found.has_value(); }, std::chrono::seconds(30));
  if (!done) events.close();
  reader.join();
  return found;
}

// Inside the namespace: a service published with its own host name and two addresses is
// browsed with both (the resolver alone gives one), its port and its TXT properties in order;
// withdrawn, the browse reports it removed.
TEST(Mdns, Inner) {
  if (std::getenv(kInner) == nullptr) GTEST_SKIP() << "run by the outer test";
  auto browse = Browse::start("_rovedizi._tcp");
  ASSERT_TRUE(browse) << to_string(browse.error());
  auto events = (*browse)->events();

  ServiceRegistration r{
      "_rovedizi._tcp",
      "rovedizi-0123456789ab",
      "rovedizi-0123456789ab.local",
      28655,
      {make_address("10.77.0.1"), make_address("10.77.0.2")},
      {{"v", "1"}, {"id", "0123456789abcdef"}, {"fp", "aaaa-bbbb-cccc-dddd"}, {"n", "Studio Mac"}}};
  auto published = Advertisement::publish(r);
  ASSERT_TRUE(published) << to_string(published.error());

  const std::string full = "rovedizi-0123456789ab._rovedizi._tcp.local";
  auto seen = wait_event(*events, [&](const BrowseEvent& e) {
    return e.kind == BrowseEvent::Kind::resolved && e.full_name == full && e.addresses.size() == 2;
  });
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->port, 28655);
  EXPECT_EQ(seen->addresses[0].to_string(), "10.77.0.1");
  EXPECT_EQ(seen->addresses[1].to_string(), "10.77.0.2");
  ASSERT_EQ(seen->txt.size(), 4u);
  const char* keys[] = {"v", "id", "fp", "n"};
  const char* values[] = {"1", "0123456789abcdef", "aaaa-bbbb-cccc-dddd", "Studio Mac"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(seen->txt[i].key, keys[i]);
    EXPECT_EQ(seen->txt[i].value, std::optional<std::string>(values[i]));
  }

  // Other resolvers see the service under its own host name. One dump of avahi-browse ends at
  // its first "all for now", which can come before its own resolvers have answered, so it is
  // asked again (a few times) until a dump holds the resolved lines.
  const std::string host_line =
      ";rovedizi-0123456789ab;_rovedizi._tcp;local;rovedizi-0123456789ab.local;10.77.0.";
  // avahi-browse prints the TXT properties last first.
  const std::string txt_line =
      R"(;28655;"n=Studio Mac" "fp=aaaa-bbbb-cccc-dddd" "id=0123456789abcdef" "v=1")";
  std::string dump;
  for (int attempt = 0; attempt < 5; ++attempt) {
    app::testing::Child browser({"/usr/bin/avahi-browse", "-rpt", "_rovedizi._tcp"},
                                app::testing::environment_with({}), ".");
    browser.wait();
    dump = browser.out() + browser.err();
    if (dump.find(host_line) != std::string::npos && dump.find(txt_line) != std::string::npos) {
      break;
    }
  }
  EXPECT_NE(dump.find(host_line), std::string::npos) << dump;
  EXPECT_NE(dump.find(txt_line), std::string::npos) << dump;

  (*published)->withdraw();
  auto removed = wait_event(*events, [&](const BrowseEvent& e) {
    return e.kind == BrowseEvent::Kind::removed && e.full_name == full;
  });
  EXPECT_TRUE(removed);
  (*browse)->stop();
  auto stopped = wait_event(
      *events, [](const BrowseEvent& e) { return e.kind == BrowseEvent::Kind::stopped; });
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(events->next());
}

TEST(Mdns, PublishesAndBrowsesInANamespaceOfItsOwn) {
  if (std::getenv(kInner) != nullptr) GTEST_SKIP() << "inner run";
  if (run_command({"/usr/bin/unshare", "-mn", "true"}) != 0) {
    GTEST_SKIP() << "unshare -mn is refused here: no network namespace for the mDNS test";
  }
  const util::testing::ExecutableCopy image;
  const std::string self = image.path().string();
  const std::string script =
      std::string(ROVEDIZI_SOURCE_DIR) + "/platform/mdns/testing/mdns_namespace.sh";
  app::testing::Child inner({"/usr/bin/unshare", "-mn", script, self, "--gtest_filter=Mdns.Inner"},
                            app::testing::environment_with({{kInner, "1"}}), ".");
  const int status = inner.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << inner.out() << inner.err();
}

}  // namespace
}  // namespace rovedizi::platform::mdns

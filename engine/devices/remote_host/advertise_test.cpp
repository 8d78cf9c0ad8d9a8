/*
 * Checks registration_for alone: the names, port and TXT data it builds, and the endpoints it
 * keeps or drops. Nothing is published, so the tests need no network.
 */
#include "engine/devices/remote_host/advertise.h"

#include <gtest/gtest.h>

namespace rovedizi::remote_host {
namespace {

using boost::asio::ip::make_address;
using link_host::Endpoint;

// make_address throws on a malformed address, so a typing error in a case fails the test.
Endpoint at(const char* ip, std::uint16_t port) {
  return Endpoint(make_address(ip), port);
}

std::vector<std::string> ips(const platform::mdns::ServiceRegistration& r) {
  std::vector<std::string> out;
  for (const auto& a : r.addresses) out.push_back(a.to_string());
  return out;
}

constexpr const char* kId = "0123456789abcdef0123456789abcdef0123";  // 36 characters
constexpr const char* kFp = "1a2b-3c4d-5e6f-7a8b";

TEST(Advertisement, NamesPortAndTxtOfTheService) {
  // The spaces around the name must be gone from the "n" property below.
  auto r = registration_for(kId, kFp, "  Studio Mac ", {at("192.168.1.20", 28655)});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, "_rovedizi._tcp");
  // The first 12 of the id's 36 characters, while the "id" property carries all of them.
  EXPECT_EQ(r->instance, "rovedizi-0123456789ab");
  EXPECT_EQ(r->instance.size(), 21u);
  EXPECT_EQ(r->host, "rovedizi-0123456789ab.local");
  EXPECT_EQ(r->port, 28655);
  const std::vector<std::pair<std::string, std::string>> txt = {
      {"v", "1"}, {"id", kId}, {"fp", kFp}, {"n", "Studio Mac"}};
  EXPECT_EQ(r->txt, txt);
}

TEST(Advertisement, OnlyLocalNetworkAddressesOfTheFirstPort) {
  struct Case {
    const char* what;
    std::vector<Endpoint> expanded;
    // No value means that no registration is expected at all, which differs from one with an empty
    // list.
    std::optional<std::vector<std::string>> ips;
    std::uint16_t port = 0;
  };
  const Case cases[] = {
      {"wi-fi, link-local and tailnet: only wi-fi",
       {at("192.168.1.20", 7000), at("fe80::1", 7000), at("100.101.102.103", 7000),
        at("fd7a:115c:a1e0::1", 7000)},
       std::vector<std::string>{"192.168.1.20"},
       7000},
      {"only tailnet: nothing", {at("100.64.0.1", 7000)}, std::nullopt},
      {"loopback and unspecified: nothing", {at("127.0.0.1", 7000), at("::", 7000)}, std::nullopt},
      {"the first advertisable port decides",
       {at("127.0.0.1", 1), at("10.0.0.2", 7001), at("10.0.0.3", 7002), at("fd00::2", 7001)},
       std::vector<std::string>{"10.0.0.2", "fd00::2"},
       7001},
      {"at most eight",
       {at("10.0.0.1", 9), at("10.0.0.2", 9), at("10.0.0.3", 9), at("10.0.0.4", 9),
        at("10.0.0.5", 9), at("10.0.0.6", 9), at("10.0.0.7", 9), at("10.0.0.8", 9),
        at("10.0.0.9", 9)},
       std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5",
                                "10.0.0.6", "10.0.0.7", "10.0.0.8"},
       9},
  };
  for (const Case& c : cases) {
    auto r = registration_for(kId, kFp, "Mac", c.expanded);
    ASSERT_EQ(r.has_value(), c.ips.has_value()) << c.what;
    // There is nothing more to compare when none was expected; the assertion above has already
    // matched the two.
    if (!r) continue;
    EXPECT_EQ(ips(*r), *c.ips) << c.what;
    EXPECT_EQ(r->port, c.port) << c.what;
  }
}

TEST(Advertisement, UnusableDisplayNamesGiveAnEmptyN) {
  // Too long, only control characters, and empty: a long name is refused rather than shortened.
  for (const std::string& name : {std::string(70, 'a'), std::string("\x01\x02\x7f"), std::string()}) {
    auto r = registration_for(kId, kFp, name, {at("10.0.0.1", 9)});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->txt.size(), 4u);
    // The key stays in place with an empty value, so the list keeps its four properties.
    EXPECT_EQ(r->txt[3], (std::pair<std::string, std::string>{"n", ""}));
    EXPECT_EQ(r->txt[0].second, "1");
  }
}

}  // namespace
}  // namespace rovedizi::remote_host

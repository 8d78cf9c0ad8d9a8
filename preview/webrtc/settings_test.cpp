/*
 * Feeds made-up environments to the settings reader and checks the defaults and the filtering of
 * the STUN list.
 */
#include "preview/webrtc/settings.h"

#include <gtest/gtest.h>

#include <map>

namespace rovedizi::preview::webrtc {
namespace {

// The returned function owns a copy of the map, so it stays valid after the argument is gone. A
// missing name gives nullopt, which is distinct from a variable set to empty text.
util::EnvLookup table(std::map<std::string, std::string> values) {
  return [values](const std::string& name) -> std::optional<std::string> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

TEST(NetworkSettings, DefaultsAreTwoPublicStunServersOnEveryInterface) {
  auto settings = read_network_settings(table({}));
  ASSERT_EQ(settings.ice_servers.size(), 1u);
  ASSERT_EQ(settings.ice_servers[0].urls.size(), 2u);
  for (const auto& url : settings.ice_servers[0].urls) {
    EXPECT_TRUE(url.starts_with("stun:")) << url;
    EXPECT_TRUE(url.ends_with(":19302")) << url;
  }
  EXPECT_EQ(settings.ice_servers[0].username, "");
  EXPECT_EQ(settings.ice_servers[0].credential, "");
  EXPECT_EQ(settings.udp_address, "0.0.0.0:0");
}

TEST(NetworkSettings, ExplicitValues) {
  // In the last case the blank before "stun:b:2" is trimmed, "turn:c:3" is dropped for its scheme
  // and the bare "stun:" for having no host.
  struct Case {
    std::string stun;
    std::vector<std::string> urls;
  } cases[] = {
      {"", {}},
      {" , ", {}},
      {"stun:127.0.0.1:3478", {"stun:127.0.0.1:3478"}},
      {"stun:a:1, stun:b:2,turn:c:3,stun:", {"stun:a:1", "stun:b:2"}},
  };
  for (const Case& c : cases) {
    auto settings = read_network_settings(table(
        {{"ROVEDIZI_PREVIEW_STUN", c.stun}, {"ROVEDIZI_PREVIEW_UDP_ADDRESS", "127.0.0.1:0"}}));
    // No URLs must mean no server entry, so indexing the first entry is left to the other branch.
    if (c.urls.empty()) {
      EXPECT_TRUE(settings.ice_servers.empty()) << c.stun;
    } else {
      ASSERT_EQ(settings.ice_servers.size(), 1u) << c.stun;
      EXPECT_EQ(settings.ice_servers[0].urls, c.urls) << c.stun;
    }
    EXPECT_EQ(settings.udp_address, "127.0.0.1:0");
  }
}

}  // namespace
}  // namespace rovedizi::preview::webrtc

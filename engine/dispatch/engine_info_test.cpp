#include "engine/dispatch/engine_info.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/capabilities.h"

namespace rovedizi::engine {
namespace {

std::ptrdiff_t count_of(const std::vector<std::string>& list, std::string_view id) {
  return std::count(list.begin(), list.end(), id);
}

TEST(Capabilities, NotificationsThenRemoteLinkAfterTheDefaults) {
  const auto defaults = proto::default_capabilities();
  auto caps = engine_capabilities(true, true);
  ASSERT_EQ(caps.size(), defaults.size() + 2);
  EXPECT_TRUE(std::equal(defaults.begin(), defaults.end(), caps.begin()));
  EXPECT_EQ(caps[caps.size() - 2], "desktop-notifications-v1");
  EXPECT_EQ(caps.back(), "remote-link-v1");
  EXPECT_EQ(engine_capabilities(false, false), defaults);
  auto local_only = engine_capabilities(true, false);
  EXPECT_EQ(local_only.back(), "desktop-notifications-v1");
  EXPECT_EQ(count_of(local_only, "remote-link-v1"), 0);
}

// The fault: a list that already held "remote-link-v1" got it a second time.
TEST(Capabilities, RemoteLinkIsNeverAddedTwice) {
  std::vector<std::string> caps = {"a", "remote-link-v1", "b"};
  add_remote_link(caps);
  EXPECT_EQ(caps, (std::vector<std::string>{"a", "remote-link-v1", "b"}));
  auto built = engine_capabilities(true, true);
  add_remote_link(built);
  EXPECT_EQ(count_of(built, "remote-link-v1"), 1);
  EXPECT_EQ(built.back(), "remote-link-v1");
}

}  // namespace
}  // namespace rovedizi::engine

/*
 * Pins the exact text of the built URLs, since both the encoding and the order of query parameters
 * matter to whoever receives them. The first test covers the way from ids to a WebSocket URL, the
 * second the way from there to an HTTP target and its two errors.
 */
#include "sync/registry_room/urls.h"

#include <gtest/gtest.h>

namespace rovedizi::sync::registry_room {
namespace {

TEST(RegistryUrls, IdsAreEncodedSoTheyCannotRetargetTheRequest) {
  struct Case {
    std::string in, out;
  };
  // Dots are encoded only when they are the whole value, so "a..b" stays as it is. The last case
  // shows that encoding goes byte by byte: one letter, two UTF-8 bytes.
  const Case cases[] = {
      {"0f8c2e7a-1b2c-4d5e-8f90-123456789abc", "0f8c2e7a-1b2c-4d5e-8f90-123456789abc"},
      {"org_1.x~y", "org_1.x~y"},
      {"a/b", "a%2Fb"},
      {"x?token=evil&y", "x%3Ftoken%3Devil%26y"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"a..b", "a..b"},
      {"é", "%C3%A9"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_component(c.in), c.out) << c.in;
  EXPECT_EQ(room_ws_url("https://edge.test/", "user@org", "t/k"),
            "wss://edge.test/registry/user%40org/ws?token=t%2Fk");
  // An encoded ".." remains an ordinary segment below "/registry/".
  EXPECT_EQ(room_ws_url("http://127.0.0.1:9/", "..", "t"),
            "ws://127.0.0.1:9/registry/%2E%2E/ws?token=t");
}

TEST(RegistryUrls, HttpTargetsMoveTheTokenIntoTheBearer) {
  auto push = registry_http_url("wss://edge.test/registry/org/ws?token=t%2Fk&device=d1", "push");
  ASSERT_TRUE(push) << to_string(push.error());
  EXPECT_EQ(push->url, "https://edge.test/registry/org/push?device=d1");
  EXPECT_EQ(push->bearer, "t/k");
  auto rows = registry_http_url("ws://127.0.0.1:5/registry/org/ws?token=t", "rows",
                                {{"since", "12"}, {"beat", "1"}});
  ASSERT_TRUE(rows) << to_string(rows.error());
  // With the token gone no parameter is left, so the first extra pair must not start with "&".
  EXPECT_EQ(rows->url, "http://127.0.0.1:5/registry/org/rows?since=12&beat=1");
  // The first token is the bearer, every token leaves the query, the other parameters keep
  // their order ahead of the pull's own.
  auto kept = registry_http_url("wss://edge.test/registry/org/ws?x=1&token=first&token=second",
                                "rows", {{"since", "0"}, {"beat", "1"}});
  ASSERT_TRUE(kept) << to_string(kept.error());
  EXPECT_EQ(kept->url, "https://edge.test/registry/org/rows?x=1&since=0&beat=1");
  EXPECT_EQ(kept->bearer, "first");
  auto no_token = registry_http_url("ws://h/registry/org/ws", "push");
  ASSERT_TRUE(no_token);
  EXPECT_FALSE(no_token->bearer);
  // No query at all also means no trailing "?".
  EXPECT_EQ(no_token->url, "http://h/registry/org/push");
  // "/socket" does not end in "/ws", so the URL parses but is refused.
  auto leaf = registry_http_url("ws://h/registry/org/socket?token=t", "push");
  ASSERT_FALSE(leaf);
  EXPECT_EQ(leaf.error().which, RegistryUrlError::Case::NoWsLeaf);
  EXPECT_EQ(to_string(leaf.error()), "ws url without /ws leaf");
  auto bad = registry_http_url("not a url", "push");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().which, RegistryUrlError::Case::BadUrl);
  EXPECT_TRUE(bad.error().parse_error);
  // Compared with the parser's own message, which keeps Boost's wording out of the test.
  EXPECT_EQ(to_string(bad.error()), "bad ws url: " + bad.error().parse_error.message());
  EXPECT_EQ(to_string(bad.error()).rfind("bad ws url: ", 0), 0u);
}

}  // namespace
}  // namespace rovedizi::sync::registry_room

/*
 * Checks coordinator_address from both sides: tables of bases with the exact address each must
 * give, and bases that must be refused with the right case and text.
 */
#include "preview/signaling.h"

#include <gtest/gtest.h>
#include <boost/url/parse.hpp>

namespace rovedizi::preview {
namespace {

// Each row pins a rule: the port survives, the base's own path, query and fragment go, an
// upper-case scheme is accepted, and a space becomes %20 in the path but + in the query.
TEST(CoordinatorAddress, Rules) {
  struct Case {
    std::string base, identifier, device, address;
  } cases[] = {
      {"http://127.0.0.1:8080", "org-x", "d1", "ws://127.0.0.1:8080/preview/org-x/ws?device=d1"},
      {"https://edge.example/some/path?x=1", "org-x", "d1",
       "wss://edge.example/preview/org-x/ws?device=d1"},
      {"HTTPS://edge.example:8443/", "org", "a b&c",
       "wss://edge.example:8443/preview/org/ws?device=a+b%26c"},
      {"ws://h/x", "org", "d", "ws://h/preview/org/ws?device=d"},
      {"wss://h", "org", "d", "wss://h/preview/org/ws?device=d"},
      {"http://h#frag", "o r", "d=1", "ws://h/preview/o%20r/ws?device=d%3D1"},
  };
  for (const Case& c : cases) {
    auto address = coordinator_address(c.base, c.identifier, c.device);
    // The assert stops the test before the dereference below, which needs a value.
    ASSERT_TRUE(address.has_value()) << c.base << ": " << to_string(address.error());
    EXPECT_EQ(*address, c.address) << c.base;
  }
}

// Each refusal is its case; a base the URL parser refuses keeps the parser's own error.
TEST(CoordinatorAddress, Refused) {
  using Case = AddressError::Case;
  const std::string not_web = "invalid preview coordinator URL";
  struct Refusal {
    std::string base;
    Case which;
  } refusals[] = {
      {"ftp://h", Case::NotWebBase},
      {"file:///tmp", Case::NotWebBase},
      {"not a url", Case::NotUrl},
      {"", Case::NotUrl},
  };
  // Both ftp and file are valid URLs and fail on their scheme, while "not a url" fails in the
  // parser.
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.base);
    auto address = coordinator_address(r.base, "o", "d");
    ASSERT_FALSE(address.has_value());
    EXPECT_EQ(address.error().which, r.which);
    if (r.which == Case::NotWebBase) {
      EXPECT_EQ(to_string(address.error()), not_web);
    } else {
      // The expected error comes from parsing the same base again, so the test does not depend on
      // the parser's wording.
      auto parsed = boost::urls::parse_uri(r.base);
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(address.error().parse, parsed.error());
      EXPECT_EQ(to_string(address.error()), parsed.error().message());
    }
  }
}

}  // namespace
}  // namespace rovedizi::preview

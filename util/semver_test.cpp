/*
 * Checks which word of a text is picked as its version, and how parsed versions rank.
 */
#include "util/semver.h"

#include <gtest/gtest.h>

namespace rovedizi::util {
namespace {

// Each found version is compared through its text form, so the round trip is covered too. In "tool
// 01.2.3 then 4.5.6" the leading zero rules out the first candidate and the search goes on; "1.2"
// fails for having two components.
TEST(ParseVersion, Table) {
  struct Case {
    const char* output;
    const char* version;  // null: none
  } cases[] = {
      {"codex-cli 0.45.0", "0.45.0"},
      {"vv3.0.1 (build 7)", "3.0.1"},
      {"(1.2.3),", "1.2.3"},
      {"version 1.2", nullptr},
      {"1.2.3-beta.1+abc", "1.2.3-beta.1+abc"},
      {"tool 01.2.3 then 4.5.6", "4.5.6"},
      {"\xff 2.0.0", "2.0.0"},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto v = parse_version(c.output);
    if (c.version == nullptr) {
      EXPECT_FALSE(v) << c.output;
    } else {
      ASSERT_TRUE(v) << c.output;
      EXPECT_EQ(v->to_string(), c.version);
    }
  }
}

TEST(ParseVersion, SemanticOrder) {
  auto v = [](const char* t) { return *parse_semver(t); };
  EXPECT_LT(v("0.40.0"), v("0.41.0"));
  EXPECT_LT(v("1.0.0-alpha"), v("1.0.0"));
  EXPECT_LT(v("1.0.0-alpha.1"), v("1.0.0-alpha.beta"));
  // Numeric identifiers compare by value; as plain text "10" would come before "2".
  EXPECT_LT(v("1.0.0-2"), v("1.0.0-10"));
  EXPECT_EQ(v("1.0.0+a"), v("1.0.0+b"));
}

}  // namespace
}  // namespace rovedizi::util

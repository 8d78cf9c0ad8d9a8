#include <gtest/gtest.h>

#include <string>

#include "util/lower_case.h"
#include "util/percent_encode.h"

namespace rovedizi::util {
namespace {

TEST(PercentEncode, KeepsUnreservedBytesAndEncodesTheRestUpperCase) {
  const struct {
    std::string_view text, encoded;
  } cases[] = {
      {"", ""},
      {"A-z_0.9~", "A-z_0.9~"},
      {"a b/\u00fc", "a%20b%2F%C3%BC"},
      {"a-Z_0.~ /:?&\u00e9", "a-Z_0.~%20%2F%3A%3F%26%C3%A9"},
      {"../%", "..%2F%25"},
      {std::string_view("\x00\xff", 2), "%00%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.text), c.encoded) << c.text;
}

TEST(UnicodeLower, LowersEveryScriptAndReplacesMalformedBytes) {
  EXPECT_EQ(unicode_lower("Hello WORLD"), "hello world");
  EXPECT_EQ(unicode_lower("\u00c9T\u00c9 \u0391\u0392\u0393 \u0416"),
            "\u00e9t\u00e9 \u03b1\u03b2\u03b3 \u0436");
  EXPECT_EQ(unicode_lower("a\xff"
                          "B"),
            "a\ufffd"
            "b");
  EXPECT_EQ(unicode_lower(""), "");
}

}  // namespace
}  // namespace rovedizi::util

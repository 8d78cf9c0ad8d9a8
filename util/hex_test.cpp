/*
 * Checks both hex conversions against fixed examples, a round trip over the 256 byte values, and
 * malformed text.
 */
#include "util/hex.h"

#include <string>

#include <gtest/gtest.h>

namespace rovedizi::util {
namespace {

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  const std::string all_bytes = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
    return s;
  }();
  EXPECT_EQ(to_hex(""), "");
  // The explicit length is needed because a plain C string would end at the leading zero byte.
  EXPECT_EQ(to_hex(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(from_hex(to_hex(all_bytes)), all_bytes);
  EXPECT_EQ(from_hex("DEADbeef"), std::string("\xde\xad\xbe\xef"));
  EXPECT_EQ(from_hex(""), std::string());
}

TEST(Hex, RejectsMalformedText) {
  for (const char* bad : {"0", "abc", "0g", "zz", " 00", "00 ", "0x00", "-1"}) {
    EXPECT_EQ(from_hex(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace rovedizi::util

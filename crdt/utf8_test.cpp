#include "crdt/utf8.h"

#include <gtest/gtest.h>

namespace rovedizi::crdt::utf8 {
namespace {

TEST(CrdtUtf8, StrictDecodingRefusesWhatLossyDecodingReplaces) {
  struct Case {
    std::string bytes;
    bool valid;
    std::u32string lossy;
  };
  const std::vector<Case> cases = {
      {"h\xc3\xa9 \xf0\x9f\x8c\x8d", true, U"h\u00e9 \U0001F30D"},
      {"\xef\xbf\xbd", true, U"\uFFFD"},                         // U+FFFD itself
      {"a\xc0\xafz", false, U"a\uFFFD\uFFFDz"},                  // overlong
      {"\xed\xa0\x80", false, U"\uFFFD\uFFFD\uFFFD"},            // surrogate
      {"\xf4\x90\x80\x80", false, U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"ab\xe2\x82", false, U"ab\uFFFD\uFFFD"},                  // truncated
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::u32string strict;
    EXPECT_EQ(decode_strict(c.bytes, strict), c.valid);
    EXPECT_EQ(decode_lossy(c.bytes), c.lossy);
    if (c.valid) {
      EXPECT_EQ(strict, c.lossy);
      EXPECT_EQ(encode(strict), c.bytes);
      EXPECT_EQ(utf8::size(strict), c.bytes.size());
    }
  }
}

}  // namespace
}  // namespace rovedizi::crdt::utf8

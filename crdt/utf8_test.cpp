#include "crdt/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/utf8.h"

namespace rovedizi::crdt::utf8 {
namespace {

TEST(CrdtUtf8, StrictCountingRefusesWhatLossyDecodingReplaces) {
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
    const std::u32string decoded = decode_lossy(c.bytes);
    EXPECT_EQ(decoded, c.lossy);
    // Counting refuses every invalid sequence, and only those.
    EXPECT_EQ(count_strict(c.bytes).has_value(), c.valid);
    if (c.valid) {
      // A valid text decodes to the code points it encodes, with no replacement.
      EXPECT_EQ(encode(decoded), c.bytes);
      EXPECT_EQ(utf8::size(decoded), c.bytes.size());
      EXPECT_EQ(count_strict(c.bytes), decoded.size());
      EXPECT_EQ(util::scalar_count(c.bytes), decoded.size());
    }
  }
}

// The encoder writes what one code point at a time gives, with its size known beforehand:
// ASCII runs of every length around its four-at-a-time step, all widths, and the code points
// it replaces (surrogates, values past U+10FFFF).
TEST(CrdtUtf8, EncodingMatchesCodePointByCodePointEncoding) {
  const std::vector<std::u32string> cases = {
      U"",
      U"a",
      U"abc",
      U"abcd",
      U"abcde",
      U"abcdefghi",
      U"\u00e9t\u00e9",
      U"abc\u20acdefg\U0001F600hijk",
      std::u32string{0xD800, U'a', 0xDFFF, U'b', U'c', U'd', U'e'},
      std::u32string{0x110000, U'x', 0x7FFFFFFF},
      std::u32string{0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF},
  };
  for (const auto& text : cases) {
    std::string expected;
    for (char32_t c : text) util::append_utf8(expected, c);
    EXPECT_EQ(encode(text), expected);
    EXPECT_EQ(encoded_size(text), expected.size());
    std::string appended = "head";
    append(appended, text);
    EXPECT_EQ(appended, "head" + expected);
  }
}

// Texts are kept as UTF-8 and split by code point: stepping over n code points lands where the
// UTF-8 form of the first n code points ends, for every n and every width, and stops at the end.
TEST(CrdtUtf8, AdvanceStepsOverWholeCodePoints) {
  const std::vector<std::u32string> cases = {
      U"",
      U"abc",
      U"h\u00e9llo w\u00f6rld",
      U"\u65e5\u672c\u8a9e",
      U"a\U0001F600b\u20ac\u00e9\U0001F30D",
  };
  for (const auto& text : cases) {
    const std::string bytes = encode(text);
    SCOPED_TRACE(bytes);
    for (std::size_t from = 0; from <= text.size(); ++from) {
      const std::size_t at = encoded_size(text.substr(0, from));
      for (std::size_t n = 0; n <= text.size() - from; ++n) {
        EXPECT_EQ(advance(bytes, at, n), encoded_size(text.substr(0, from + n)));
      }
      EXPECT_EQ(advance(bytes, at, text.size() + 5), bytes.size());
      EXPECT_EQ(util::scalar_count(std::string_view(bytes).substr(at)), text.size() - from);
    }
  }
}

// The ASCII shortcut of counting hands over to full decoding mid-string, in both directions.
TEST(CrdtUtf8, CountingMixesAsciiAndWideCodePoints) {
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"", 0u},
      {"plain ascii text", 16u},
      {"ab\xc3\xa9"
       "cd\xf0\x9f\x98\x80"
       "ef",
       8u},
      {"abc\x80", std::nullopt},           // a lone continuation byte after ASCII
      {"abc\xc3", std::nullopt},           // cut after ASCII
      {"\xc3\xa9\xc0\x80", std::nullopt},  // an overlong NUL after a valid one
      {std::string("a\0b", 3), 3u},        // NUL is a code point
      // Long ASCII runs with a wide or malformed sequence inside, between and after whole words.
      {"0123456789abcdef\xc3\xa9", 17u},
      {"0123456\xc3\xa9"
       "789abcdef",
       17u},
      {"0123456789abcdef\x80", std::nullopt},
      {"01234567\xed\xa0\x80"
       "89abcdef",
       std::nullopt},                                  // a surrogate between words
      {"0123456789abcdefghij\xf0\x9f", std::nullopt},  // cut after two words
  };
  for (const auto& [bytes, expected] : cases) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(count_strict(bytes), expected);
  }
}

}  // namespace
}  // namespace rovedizi::crdt::utf8

/*
 * Exercises the UTF-8 helpers with tables of text and expected result, covering line joining,
 * blank tests, trimming, character counting, repair and validation. Many inputs are written as raw
 * byte escapes, because they are malformed on purpose or because the byte boundaries matter.
 * Results are checked against literals, and in places against a second helper: the output of
 * utf8_lossy must also pass is_valid_utf8.
 */
#include "util/utf8.h"

#include <algorithm>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace rovedizi::util {
namespace {

TEST(OneLine, JoinsTheTrimmedLinesThatAreNotBlank) {
  struct Case {
    std::string_view text;
    std::string_view line;
  };
  // CR and LF each end a line, so CR LF leaves an empty line between them; dropping blank lines
  // keeps that from adding an extra separator. U+2003 is trimmed too, as the trimming follows the
  // Unicode rule.
  const Case cases[] = {
      {"", ""},
      {"  \n\r\n \t ", ""},
      {"one line", "one line"},
      {"npm error code ETARGET\nnpm error notarget No matching version\n",
       "npm error code ETARGET; npm error notarget No matching version"},
      {"a\r\n\r\n  b  \rc", "a; b; c"},
      {"\xe2\x80\x83wide\xe2\x80\x83\nrest", "wide; rest"},
  };
  for (const auto& c : cases) EXPECT_EQ(one_line(c.text), c.line) << c.text;
}

TEST(IsBlank, EachRuleNamesItsOwnWhiteSpace) {
  struct Case {
    std::string_view text;
    bool unicode;
    bool ascii;
    bool blanks_and_line_breaks;
  };
  const Case cases[] = {
      {"", true, true, true},
      {" \t\r\n", true, true, true},
      {" \v\f ", true, true, false},
      {"\u00A0\u3000 ", true, false, false},  // no-break and ideographic spaces
      {"\u2028", true, false, false},         // line separator
      {" x ", false, false, false},
      {"\u200B", false, false, false},  // zero-width space is not White_Space
      {"\xC2", false, false, false},    // a truncated sequence is never white space
  };
  for (const auto& c : cases) {
    // Leaving the rule out pins Unicode as the default.
    EXPECT_EQ(is_blank(c.text), c.unicode) << c.text;
    EXPECT_EQ(is_blank(c.text, WhiteSpace::Unicode), c.unicode) << c.text;
    EXPECT_EQ(is_blank(c.text, WhiteSpace::Ascii), c.ascii) << c.text;
    EXPECT_EQ(is_blank(c.text, WhiteSpace::BlanksAndLineBreaks), c.blanks_and_line_breaks)
        << c.text;
  }
}

TEST(TrimAscii, RemovesOnlyAsciiWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_ascii(" \t\v\f\r\nkey = value \n"), "key = value");
  // U+00A0 is the bytes C2 A0, and neither is an ASCII space, so it stays here; trim below removes
  // it.
  EXPECT_EQ(trim_ascii("\u00A0x\u00A0"), "\u00A0x\u00A0");
  EXPECT_EQ(trim_ascii(" \t "), "");
  EXPECT_EQ(trim(" \u3000x\u00A0\n"), "x");
}

// Each trim by the rule its callers need: the same text loses different ends.
TEST(TrimRules, EachRuleRemovesItsOwnCharactersOnly) {
  struct Case {
    std::string text;
    std::string ascii;
    std::string space_and_tab;
  } cases[] = {
      {"", "", ""},
      {" \tvalue\t ", "value", "value"},
      {"\r\n value \n", "value", "\r\n value \n"},
      {"\v\fvalue\f\v", "value", "\v\fvalue\f\v"},
      {" \u00A0value\u00A0 ", "\u00A0value\u00A0", "\u00A0value\u00A0"},
      {" a b ", "a b", "a b"},
      {" \t ", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_ascii(c.text), c.ascii) << c.text;
    EXPECT_EQ(trim_space_and_tab(c.text), c.space_and_tab) << c.text;
  }
}

// The end is found walking back; it must land where a forward walk would, also beside
// malformed bytes (which are never white space) and characters cut short.
TEST(Trim, EndsWhereAForwardWalkWouldAlsoBesideMalformedBytes) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  // In "x \x80" the space stays: the walk back passes over 80 and lands on the space, whose single
  // byte does not reach the end. Five 80 bytes stay as well, since the walk goes back at most four
  // bytes and finds no lead byte there.
  const Case cases[] = {
      {"", ""},
      {" \u2003 ", ""},
      {"x\u3000\u00A0 \n", "x"},
      {"\u3000x y\u2029", "x y"},
      {"x\x80 ", "x\x80"},
      {"x \x80", "x \x80"},
      {"\x80\x80\x80\x80\x80", "\x80\x80\x80\x80\x80"},
      {"x\xE3\x80", "x\xE3\x80"},                  // U+3000 cut short
      {"x\xE3\x80\x80\x80", "x\xE3\x80\x80\x80"},  // U+3000 and a stray byte
      {"\xC2\xA0", ""},
      {"x\xF0\x9F\x98\x80\u00A0", "x\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.text), c.trimmed) << c.text;
}

// C0 A0 would decode to U+0020 but is an overlong form, and E3 80 is U+3000 without its last byte;
// both must give 0.
TEST(WhitespaceLength, TheWhiteSpaceCharacterAtAnOffsetOrZero) {
  struct Case {
    std::string_view text;
    std::size_t at;
    std::size_t length;
  } cases[] = {
      {" x", 0, 1},       {"\tx", 0, 1},      {"x ", 0, 0},
      {"a\u3000b", 1, 3}, {"\u00a0", 0, 2},   {"\u200b", 0, 0},  // zero width: not White_Space
      {"\xc0\xa0", 0, 0}, {"\xe3\x80", 0, 0}, {"\x80", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(whitespace_length(c.text, c.at), c.length) << c.text << " at " << c.at;
  }
}

TEST(ScalarCount, CountsCharactersNotBytes) {
  EXPECT_EQ(scalar_count(""), 0u);
  EXPECT_EQ(scalar_count("abc"), 3u);
  // The characters take 2, 3 and 4 bytes; counting only lead bytes turns nine bytes into 3.
  EXPECT_EQ(scalar_count("é€😀"), 3u);
}

TEST(LastChars, KeepsWholeCharactersFromTheEnd) {
  struct Case {
    std::string text;
    std::size_t chars;
    std::string kept;
  };
  const Case cases[] = {
      {"", 3, ""},
      {"abc", 0, ""},
      {"abc", 2, "bc"},
      {"abc", 3, "abc"},
      {"abc", 10, "abc"},
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80"},
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 3, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xC3\xA9x", 2, "\xC3\xA9x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(last_chars(c.text, c.chars), c.kept) << c.text << " " << c.chars;
    // Ties the cut to scalar_count: asking for 10 of 3 characters keeps 3, so the smaller number
    // is expected.
    EXPECT_EQ(scalar_count(last_chars(c.text, c.chars)), std::min(c.chars, scalar_count(c.text)));
  }
}

TEST(Utf8Lossy, EachMaximalIllFormedPartBecomesOneReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  // E2 82 is the start of a three-byte sequence, so the pair becomes one U+FFFD. After F4 the
  // second byte may be at most 8F, so F4 90 80 80 breaks at once and gives four. The literal
  // ending in FF is split from "b", since the hex escape would take the b as another digit.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      {"cut \xE2\x82", "cut " + fffd},
      {"\xE2\x82x\xF0\x9F\x98", fffd + "x" + fffd},
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"\xC0\xAF", fffd + fffd},
      {"\xED\xA0\x80", fffd + fffd + fffd},
      {"kept " + fffd, "kept " + fffd},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(utf8_lossy(bytes), text) << bytes;
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(bytes))) << bytes;
    // Into a string that held a longer text before: nothing of it is left.
    std::string into(64, 'z');
    assign_utf8_lossy(into, bytes);
    EXPECT_EQ(into, text) << bytes;
  }
}

TEST(IsValidUtf8, RefusesMalformedSequences) {
  EXPECT_TRUE(is_valid_utf8("plain é € 😀"));
  // In order: an overlong form, a surrogate, a value past U+10FFFF, a cut sequence, a lone
  // continuation byte and a byte that starts no sequence.
  for (std::string_view bad :
       {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80", "\xFF"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << ::testing::PrintToString(bad);
  }
}

}  // namespace
}  // namespace rovedizi::util

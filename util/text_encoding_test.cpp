#include <gtest/gtest.h>

#include <string>

#include "util/ascii.h"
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

// The same text by each rule: the kept extras, the form's "+" for a space and its encoded "~".
TEST(PercentEncode, EachRuleKeepsItsOwnCharacters) {
  const struct {
    std::string_view text, keeping_slash, component, form;
  } cases[] = {
      {"", "", "", ""},
      {"a b", "a%20b", "a%20b", "a+b"},
      {"dir/f~x.md", "dir/f~x.md", "dir%2Ff~x.md", "dir%2Ff%7Ex.md"},
      {"it's (*)!", "it%27s%20%28%2A%29%21", "it's%20(*)!", "it%27s+%28*%29%21"},
      {"openid profile", "openid%20profile", "openid%20profile", "openid+profile"},
      {"urn:x:y", "urn%3Ax%3Ay", "urn%3Ax%3Ay", "urn%3Ax%3Ay"},
      {"-._\u00e9", "-._%C3%A9", "-._%C3%A9", "-._%C3%A9"},
      {std::string_view("\x00\xff", 2), "%00%FF", "%00%FF", "%00%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode_keeping(c.text, "/"), c.keeping_slash) << c.text;
    EXPECT_EQ(percent_encode_keeping(c.text, "!*'()"), c.component) << c.text;
    EXPECT_EQ(form_encode(c.text), c.form) << c.text;
  }
  // Only ASCII characters can be kept: a byte of a UTF-8 sequence is always encoded.
  EXPECT_EQ(percent_encode_keeping("\u00e9", "\u00e9"), "%C3%A9");
}

// Each decoder on the same input: the strict ones refuse a bad or truncated escape, the lenient
// one keeps it; only the form decoders read "+" as a space.
TEST(PercentDecode, EachDecoderReadsEscapesAndPlusByItsRule) {
  const std::optional<std::string> refused;
  const struct {
    std::string_view text;
    std::optional<std::string> percent, form;
    std::string lenient;
  } cases[] = {
      {"", "", "", ""},
      {"plain-text_1.~", "plain-text_1.~", "plain-text_1.~", "plain-text_1.~"},
      {"a+b", "a+b", "a b", "a b"},
      {"a%20b%2f%2F", "a b//", "a b//", "a b//"},
      {"%C3%BC%c3%bc", "\u00fc\u00fc", "\u00fc\u00fc", "\u00fc\u00fc"},
      {"%2B+%25", "++%", "+ %", "+ %"},
      {"%00%ff", std::string("\x00\xff", 2), std::string("\x00\xff", 2),
       std::string("\x00\xff", 2)},
      {"100%", refused, refused, "100%"},
      {"a%4", refused, refused, "a%4"},
      {"a%4g", refused, refused, "a%4g"},
      {"%zz+", refused, refused, "%zz "},
      {"%%41", refused, refused, "%A"},
      {"%+41", refused, refused, "% 41"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode(c.text), c.percent) << c.text;
    EXPECT_EQ(form_decode(c.text), c.form) << c.text;
    EXPECT_EQ(form_decode_lenient(c.text), c.lenient) << c.text;
  }
}

// Decoding what the encoders wrote gives back every byte.
TEST(PercentDecode, UndoesTheEncoders) {
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
  EXPECT_EQ(percent_decode(percent_encode(all_bytes)), all_bytes);
  EXPECT_EQ(percent_decode(percent_encode_keeping(all_bytes, "!*'()/")), all_bytes);
  EXPECT_EQ(form_decode(form_encode(all_bytes)), all_bytes);
  EXPECT_EQ(form_decode_lenient(form_encode(all_bytes)), all_bytes);
}

// Only A-Z change: other bytes, UTF-8 sequences included, pass through as they are.
TEST(AsciiLower, ChangesOnlyAsciiCapitals) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", ""},
      {"GitHub.COM", "github.com"},
      {"@[`{AZaz09", "@[`{azaz09"},
      {"\xC3\x84pfel", "\xC3\x84pfel"},
      {std::string_view("A\0B", 3), std::string_view("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_lower(c.in), c.out) << c.in;
  static_assert(ascii_lower('Q') == 'q' && ascii_lower('[') == '[' &&
                ascii_lower('\xC4') == '\xC4');
}

TEST(AsciiLower, ComparisonsTakeOnlyAsciiLettersAsTheSame) {
  EXPECT_TRUE(ascii_iequals("Content-Type", "content-TYPE"));
  EXPECT_FALSE(ascii_iequals("@", "`"));  // 0x40 and 0x60 differ by the case bit alone
  EXPECT_FALSE(ascii_iequals("\xC3\x84", "\xC3\xA4"));
  EXPECT_FALSE(ascii_iequals("abc", "ab"));
  EXPECT_TRUE(ascii_istarts_with("<!DOCTYPE html>", "<!doctype"));
  EXPECT_FALSE(ascii_istarts_with("<!doc", "<!doctype"));
  EXPECT_TRUE(ascii_icontains("a [Ede_Diagnostic] b", "[ede_diagnostic]"));
  EXPECT_TRUE(ascii_icontains("anything", ""));
  EXPECT_FALSE(ascii_icontains("ab", "abc"));
}

// Each class against the characters it names, over all 256 byte values: bytes past 0x7F and the
// neighbours of each range ('/', ':', '@', '[', '`', '{', 'g', 'G') belong to none.
TEST(AsciiClass, EachClassTakesExactlyItsCharacters) {
  struct Case {
    std::string_view name;
    bool (*in_class)(char);
    std::string_view members;
  };
  const Case cases[] = {
      {"digit", is_ascii_digit, "0123456789"},
      {"lower", is_ascii_lower, "abcdefghijklmnopqrstuvwxyz"},
      {"upper", is_ascii_upper, "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
      {"alpha", is_ascii_alpha, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"},
      {"alnum", is_ascii_alnum, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"},
      {"hex digit", is_ascii_hex_digit, "0123456789ABCDEFabcdef"},
      {"lower hex digit", is_lower_hex_digit, "0123456789abcdef"},
  };
  for (const auto& c : cases) {
    for (int byte = 0; byte < 256; ++byte) {
      const char ch = static_cast<char>(byte);
      EXPECT_EQ(c.in_class(ch), c.members.find(ch) != std::string_view::npos)
          << c.name << " " << byte;
    }
  }
  static_assert(is_ascii_alnum('z') && !is_ascii_alnum('\xFF') && !is_ascii_hex_digit('g'));
}

TEST(AsciiUpper, ChangesOnlyAsciiSmallLetters) {
  EXPECT_EQ(ascii_upper("mon-fri @`{az\xC3\xA4"), "MON-FRI @`{AZ\xC3\xA4");
  static_assert(ascii_upper('q') == 'Q' && ascii_upper('{') == '{' && ascii_upper('Q') == 'Q');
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

TEST(UnicodeLower, FullMappingTurnsDottedCapitalIIntoTwoCharacters) {
  EXPECT_EQ(unicode_lower_full("ÄBc"), "äbc");
  EXPECT_EQ(unicode_lower_full("\xC4\xB0"), "i\xCC\x87");  // İ lower-cases to two characters
  EXPECT_EQ(unicode_lower_full("ΣΑΣ"), "σασ");
  EXPECT_EQ(unicode_lower("\xC4\xB0"), "i");
}

}  // namespace
}  // namespace rovedizi::util

/*
 * Classifies characters by their utf8proc general category and maps them to upper case. Both
 * predicates go through one guarded category lookup, while the upper-case mapping tries a small
 * table before utf8proc.
 */
#include "proto/unicode.h"

#include <utf8proc.h>

#include <array>
#include <utility>

namespace rovedizi::proto::unicode {

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

namespace {
utf8proc_category_t category(char32_t c) {
  // Values beyond the Unicode range count as unassigned, which makes both predicates false and
  // keeps them out of the signed cast.
  if (c > 0x10FFFF) return UTF8PROC_CATEGORY_CN;
  return utf8proc_category(static_cast<utf8proc_int32_t>(c));
}
}  // namespace

bool is_alphabetic(char32_t c) {
  switch (category(c)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    // Letter-like numbers such as Roman numeral characters are in this category, so they are both
    // alphabetic and numeric.
    case UTF8PROC_CATEGORY_NL:
      return true;
    default:
      return false;
  }
}

bool is_numeric(char32_t c) {
  switch (category(c)) {
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

std::string to_upper_full(char32_t c) {
  // Characters whose upper case is more than one character (the unconditional special
  // casings that occur outside Greek iota-subscript forms).
  static constexpr std::pair<char32_t, std::u32string_view> kSpecial[] = {
      {0x00DF, U"SS"},
      {0x0149, U"\u02BCN"},
      {0x01F0, U"J\u030C"},
      {0x0390, U"\u0399\u0308\u0301"},
      {0x03B0, U"\u03A5\u0308\u0301"},
      {0x0587, U"\u0535\u0552"},
      {0x1E96, U"H\u0331"},
      {0x1E97, U"T\u0308"},
      {0x1E98, U"W\u030A"},
      {0x1E99, U"Y\u030A"},
      {0x1E9A, U"A\u02BE"},
      {0xFB00, U"FF"},
      {0xFB01, U"FI"},
      {0xFB02, U"FL"},
      {0xFB03, U"FFI"},
      {0xFB04, U"FFL"},
      {0xFB05, U"ST"},
      {0xFB06, U"ST"},
      {0xFB13, U"\u0544\u0546"},
      {0xFB14, U"\u0544\u0535"},
      {0xFB15, U"\u0544\u053B"},
      {0xFB16, U"\u054E\u0546"},
      {0xFB17, U"\u0544\u053D"},
  };
  std::string out;
  // The table goes first because utf8proc_toupper returns a single code point. U+FB03, for
  // example, must become the three letters "FFI".
  for (const auto& [from, to] : kSpecial) {
    if (from == c) {
      for (char32_t u : to) append_utf8(out, u);
      return out;
    }
  }
  // An out-of-range value becomes the replacement character, so what is appended is always a valid
  // code point.
  if (c > 0x10FFFF) c = 0xFFFD;
  append_utf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))));
  return out;
}

}  // namespace rovedizi::proto::unicode

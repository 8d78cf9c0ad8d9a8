#pragma once

// Small Unicode helpers shared by the text rules of this folder. Text is UTF-8; malformed
// bytes decode as U+FFFD one byte at a time so that scanning always advances.

#include <cstddef>
#include <string>
#include <string_view>

#include "util/utf8.h"

namespace rovedizi::proto::unicode {

// The UTF-8 basics live in util; they are named here too so that the text rules of this folder
// read in one namespace.
using util::append_utf8;
using util::decode_at;
using util::Decoded;
using util::is_valid_utf8;
using util::is_whitespace;
using util::trim;
using util::trim_start;

// C0 controls, U+007F and the C1 controls U+0080 to U+009F.
bool is_control(char32_t c);

// Alphabetic characters (letters, general categories L* and Nl, and the marks and symbols
// of the Other_Alphabetic property) and numbers (Nd, Nl, No).
bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);
inline bool is_alphanumeric(char32_t c) {
  return is_alphabetic(c) || is_numeric(c);
}

// True when some character of `text` satisfies `pred` (a function of char32_t).
template <class Pred>
bool any_char(std::string_view text, Pred pred) {
  for (std::size_t i = 0; i < text.size();) {
    auto d = decode_at(text, i);
    if (pred(d.code_point)) return true;
    i += d.length;
  }
  return false;
}

// The full upper-case mapping of `c` (one or more characters).
std::string to_upper_full(char32_t c);

}  // namespace rovedizi::proto::unicode

#pragma once

// Small Unicode helpers shared by the text rules of this folder. Text is UTF-8; malformed
// bytes decode as U+FFFD one byte at a time so that scanning always advances.

#include <cstddef>
#include <string>
#include <string_view>

namespace rovedizi::proto::unicode {

struct Decoded {
  char32_t code_point;
  std::size_t length;  // bytes consumed, at least 1
};

// Decodes the character that starts at `offset` (which must be inside `text`).
Decoded decode_at(std::string_view text, std::size_t offset);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// The White_Space property: U+0009 to U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_whitespace(char32_t c);

// C0 controls, U+007F and the C1 controls U+0080 to U+009F.
bool is_control(char32_t c);

// Letters (general categories L*, Nl) and numbers (Nd, Nl, No).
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

// `text` without leading and trailing whitespace characters.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);

// Appends the UTF-8 form of `c`.
void append_utf8(std::string& out, char32_t c);

// The full upper-case mapping of `c` (one or more characters).
std::string to_upper_full(char32_t c);

}  // namespace rovedizi::proto::unicode

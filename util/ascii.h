#pragma once

// ASCII character classes and case for protocol words, host names and identifiers; every byte
// outside ASCII belongs to no class and keeps its case (Unicode case is `lower_case.h`). Pure
// and thread-safe.

#include <span>
#include <string>
#include <string_view>

namespace rovedizi::util {

// 0-9.
constexpr bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
// a-z.
constexpr bool is_ascii_lower(char c) {
  return c >= 'a' && c <= 'z';
}
// A-Z.
constexpr bool is_ascii_upper(char c) {
  return c >= 'A' && c <= 'Z';
}
// A-Z and a-z.
constexpr bool is_ascii_alpha(char c) {
  return is_ascii_lower(c) || is_ascii_upper(c);
}
// A-Z, a-z and 0-9.
constexpr bool is_ascii_alnum(char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c);
}
// 0-9, a-f and A-F.
constexpr bool is_ascii_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// 0-9 and a-f: the digits of a lower-case hex text (hashes, ids).
constexpr bool is_lower_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f');
}

constexpr char ascii_lower(char c) {
  return is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ascii_upper(char c) {
  return is_ascii_lower(c) ? static_cast<char>(c - 'a' + 'A') : c;
}

// `text` with A-Z turned into a-z.
std::string ascii_lower(std::string_view text);
// `text` with a-z turned into A-Z.
std::string ascii_upper(std::string_view text);

// Comparisons that take A-Z and a-z as the same letters.
bool ascii_iequals(std::string_view a, std::string_view b);
bool ascii_istarts_with(std::string_view text, std::string_view prefix);
bool ascii_icontains(std::string_view text, std::string_view needle);

// Whether `lowered` holds any of `words`: the test of the wording classifiers, which lower a
// message once (ascii_lower) and keep their word lists in lower case.
bool contains_any(std::string_view lowered, std::span<const std::string_view> words);

}  // namespace rovedizi::util

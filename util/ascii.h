#pragma once

// ASCII case for protocol words, host names and identifiers that are compared without case;
// every byte outside A-Z stays as it is (Unicode case is `lower_case.h`). Pure and
// thread-safe.

#include <span>
#include <string>
#include <string_view>

namespace rovedizi::util {

constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with A-Z turned into a-z.
std::string ascii_lower(std::string_view text);

// Comparisons that take A-Z and a-z as the same letters.
bool ascii_iequals(std::string_view a, std::string_view b);
bool ascii_istarts_with(std::string_view text, std::string_view prefix);
bool ascii_icontains(std::string_view text, std::string_view needle);

// Whether `lowered` holds any of `words`: the test of the wording classifiers, which lower a
// message once (ascii_lower) and keep their word lists in lower case.
bool contains_any(std::string_view lowered, std::span<const std::string_view> words);

}  // namespace rovedizi::util

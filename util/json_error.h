#pragma once

#include <span>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace rovedizi::util {

// The error of every JSON record reader in this module. The message names what failed: the key
// that is missing or repeated, the word that is not known, or the value of the wrong type.
struct JsonError {
  std::string message;
  bool operator==(const JsonError&) const = default;
};

JsonError missing_field(std::string_view key);
JsonError duplicate_field(std::string_view key);
// "unknown variant `word`, expected " and the list of expected_words.
JsonError unknown_variant(std::string_view word, std::span<const std::string_view> expected);
// How the error texts list the words they expected: "`a`" for one word, otherwise
// "one of `a`, `b`, ...".
std::string expected_words(std::span<const std::string_view> words);
// `expected` says what the record wanted there, e.g. "a string" or "struct ToolCall".
JsonError invalid_type(const boost::json::value& found, std::string_view expected);
JsonError invalid_value(const boost::json::value& found, std::string_view expected);

// Prefixes an error with the key it arose under, so nested failures stay traceable.
JsonError in_field(std::string_view key, JsonError inner);

}  // namespace rovedizi::util

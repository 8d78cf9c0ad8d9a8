#pragma once

// A reader of Hjson, the relaxed JSON of hand-written configuration: "#", "//" and "/* */"
// comments, optional and trailing commas, unquoted keys, quoteless strings (to the end of the
// line), single-quoted and ''' multi-line strings. Plain JSON reads unchanged. The whole text
// must be one value apart from white space and comments. Pure and thread-safe.

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace rovedizi::util {

// What is wrong with the text, and where (lines and columns count from 1).
struct HjsonError {
  enum class Fault {
    TrailingText,           // "unexpected text after the value"
    TooDeep,                // "nesting too deep"
    ExpectedValue,          // "expected a value"
    LineBreakInString,      // "line break inside a string"
    UnterminatedString,     // "unterminated string"
    InvalidString,          // "invalid string"
    UnterminatedMultiline,  // "unterminated multi-line string"
    ExpectedKey,            // "expected a key"
    ExpectedColon,          // "expected ':' after a key"
    UnterminatedObject,     // "unterminated object"
    UnterminatedArray,      // "unterminated array"
    DuplicateField,         // "duplicate field `<key>`"
  };
  Fault fault = Fault::ExpectedValue;
  std::size_t line = 1;
  std::size_t column = 1;
  std::string key = {};  // DuplicateField: the key given twice
  bool operator==(const HjsonError&) const = default;
};
// "invalid hjson at line <line>, column <column>: " and the fault's words.
std::string to_string(const HjsonError& error);

// Which repeated keys fail the read (DuplicateField, at the second one): asked with the keys of
// the objects the repeated key lies in, outermost first. Without it, and where it answers
// false, the last value of a key counts.
using HjsonDuplicateRule =
    std::function<bool(std::span<const std::string> path, std::string_view key)>;

std::expected<boost::json::value, HjsonError> hjson_parse(std::string_view text,
                                                          HjsonDuplicateRule refuse = {});

}  // namespace rovedizi::util

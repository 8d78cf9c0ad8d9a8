#pragma once

// The strict JSON reader: RFC 8259 text only (no comments, no trailing commas, valid UTF-8,
// nothing after the value but whitespace), with a nesting limit and duplicate-key checks.
//
// Numbers: integers that fit int64 become int64, larger ones up to 2^64-1 become uint64, all
// others become doubles read exactly (correctly rounded). A number too large for a double is
// an error; one too small becomes zero.
//
// A \u escape of a lone UTF-16 surrogate (one not in a high-low pair) reads as U+FFFD:
// JavaScript's JSON.stringify writes one for a string cut inside a surrogate pair.
//
// Errors carry a lower-case message with the position of the fault, for example
// "invalid json at line 3, column 7: expected ',' or '}'". Pure and thread-safe.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <boost/json/parse_options.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

namespace rovedizi::util {

struct JsonReadOptions {
  // Arrays and objects may nest this deep; one more level is an error.
  std::size_t max_depth = 64;
  // When true, a key that appears twice in one object is an error naming the key; when false,
  // the last occurrence wins.
  bool reject_duplicate_keys = true;
  // With reject_duplicate_keys, only objects at most this deep are checked (the whole value is
  // level 1, so 1 checks a top-level object alone); a deeper object keeps the last of a
  // repeated key.
  std::size_t duplicate_key_levels = static_cast<std::size_t>(-1);
};

struct JsonReadError {
  std::string message;
};

std::expected<boost::json::value, JsonReadError> json_parse(std::string_view text,
                                                            JsonReadOptions options = {});
// The same, with every node of the value allocated from `storage`.
std::expected<boost::json::value, JsonReadError> json_parse(std::string_view text,
                                                            JsonReadOptions options,
                                                            boost::json::storage_ptr storage);

// Boost's own reader with its rules (the last of a repeated key wins, its depth limit, its error
// codes in `ec`), for readers that keep them, except that a lone surrogate escape reads as
// U+FFFD as in json_parse.
boost::json::value boost_json_parse(std::string_view text, boost::system::error_code& ec,
                                    const boost::json::parse_options& options = {});

// `text` with every \u escape of a lone UTF-16 surrogate replaced by \ufffd; `changed` tells
// whether anything was replaced. The text keeps its length, so positions in it stay.
std::string repair_lone_surrogates(std::string_view text, bool& changed);

}  // namespace rovedizi::util

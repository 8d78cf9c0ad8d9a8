/*
 * Builds the messages for request params that cannot be read. The helpers each return a
 * ParamsError holding one sentence, and bad_params_text adds the prefix when the error is turned
 * into its final text. Words and field names appear in backticks, while the found JSON value is
 * described by util::describe_json_value.
 */
#include "engine/rpc_types/read_error.h"

#include <boost/json/value.hpp>

#include "util/json_describe.h"
#include "util/json_write.h"

namespace rovedizi::rpc_types {
namespace {

// "`a`" for one word, otherwise "one of `a`, `b`, ...".
std::string word_list(std::span<const std::string_view> words) {
  std::string text;
  if (words.size() == 1) {
    text += '`';
    text += words[0];
    text += '`';
    return text;
  }
  // An empty span would leave "one of " with nothing after it, which is why unknown_field handles
  // that case itself.
  text = "one of ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text += ", ";
    text += '`';
    text += words[i];
    text += '`';
  }
  return text;
}

}  // namespace

std::string bad_params_text(const ParamsError& error) {
  return "bad params: " + error.message;
}

// Appends the text as a JSON string, so the result follows JSON quoting and escaping.
std::string quoted(std::string_view text) {
  std::string out;
  util::json_append_string(out, text);
  return out;
}

ParamsError invalid_type(const boost::json::value& found, std::string_view expected) {
  return {"invalid type: " + util::describe_json_value(found) + ", expected " +
          std::string(expected)};
}

ParamsError invalid_value(const boost::json::value& found, std::string_view expected) {
  return invalid_value_text(util::describe_json_value(found), expected);
}

// Takes a description that is already worded, for callers that have no JSON value at hand;
// invalid_value ends here too.
ParamsError invalid_value_text(std::string_view unexpected, std::string_view expected) {
  return {"invalid value: " + std::string(unexpected) + ", expected " + std::string(expected)};
}

ParamsError invalid_length(std::size_t length, std::string_view expected) {
  return {"invalid length " + std::to_string(length) + ", expected " + std::string(expected)};
}

ParamsError missing_field(std::string_view key) {
  return {"missing field `" + std::string(key) + "`"};
}

ParamsError duplicate_field(std::string_view key) {
  return {"duplicate field `" + std::string(key) + "`"};
}

ParamsError unknown_variant(std::string_view word, std::span<const std::string_view> words) {
  return {"unknown variant `" + std::string(word) + "`, expected " + word_list(words)};
}

// For key x and keys a, b the message is "unknown field `x`, expected one of `a`, `b`"; with the
// single key a it ends in "expected `a`".
ParamsError unknown_field(std::string_view key, std::span<const std::string_view> keys) {
  if (keys.empty()) return {"unknown field `" + std::string(key) + "`, there are no fields"};
  return {"unknown field `" + std::string(key) + "`, expected " + word_list(keys)};
}

std::string struct_expected(std::string_view record_name) {
  return "struct " + std::string(record_name);
}

// The count picks the noun: 1 gives "with 1 element", 0 or 2 give "elements".
std::string struct_with_elements(std::string_view record_name, std::size_t fields) {
  return "struct " + std::string(record_name) + " with " + std::to_string(fields) +
         (fields == 1 ? " element" : " elements");
}

}  // namespace rovedizi::rpc_types

/*
 * Builds the texts of params reading failures. Some functions keep just the message of the
 * matching util error and wrap it in a ParamsError; the others join the text here from their
 * arguments, which go in as given, without escaping.
 */
#include "engine/wire/rpc_types/read_error.h"

#include <boost/json/value.hpp>

#include "util/json_error.h"
#include "util/json_write.h"

namespace rovedizi::rpc_types {

std::string quoted(std::string_view text) {
  std::string out;
  util::json_append_string(out, text);
  return out;
}

ParamsError invalid_type(const boost::json::value& found, std::string_view expected) {
  return {util::invalid_type(found, expected).message};
}

ParamsError invalid_value(const boost::json::value& found, std::string_view expected) {
  return {util::invalid_value(found, expected).message};
}

// For example, "map" and "map with a single key" give "invalid value: map, expected map with a
// single key".
ParamsError invalid_value_text(std::string_view unexpected, std::string_view expected) {
  return {"invalid value: " + std::string(unexpected) + ", expected " + std::string(expected)};
}

ParamsError invalid_length(std::size_t length, std::string_view expected) {
  return {"invalid length " + std::to_string(length) + ", expected " + std::string(expected)};
}

ParamsError missing_field(std::string_view key) {
  return {util::missing_field(key).message};
}

ParamsError duplicate_field(std::string_view key) {
  return {util::duplicate_field(key).message};
}

ParamsError unknown_variant(std::string_view word, std::span<const std::string_view> words) {
  return {util::unknown_variant(word, words).message};
}

ParamsError unknown_field(std::string_view key, std::span<const std::string_view> keys) {
  // With no keys there is nothing to list after "expected", so this case has an ending of its own.
  if (keys.empty()) return {"unknown field `" + std::string(key) + "`, there are no fields"};
  return {"unknown field `" + std::string(key) + "`, expected " + util::expected_words(keys)};
}

std::string struct_expected(std::string_view record_name) {
  return "struct " + std::string(record_name);
}

// `fields` is the size of the whole record, not the number of elements received. Exactly 1 takes
// the singular, so 0 gives "0 elements".
std::string struct_with_elements(std::string_view record_name, std::size_t fields) {
  return "struct " + std::string(record_name) + " with " + std::to_string(fields) +
         (fields == 1 ? " element" : " elements");
}

}  // namespace rovedizi::rpc_types

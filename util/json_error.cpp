/*
 * Composes the message texts of the JSON readers: describe_json_value supplies the found value's
 * wording, expected_words the list of accepted words, and in_field wraps a finished error with its
 * place.
 */
#include "util/json_error.h"

#include "util/json_describe.h"

namespace rovedizi::util {

JsonError missing_field(std::string_view key) {
  return {"missing field `" + std::string(key) + "`"};
}

JsonError duplicate_field(std::string_view key) {
  return {"duplicate field `" + std::string(key) + "`"};
}

JsonError unknown_variant(std::string_view word, std::span<const std::string_view> expected) {
  return {"unknown variant `" + std::string(word) + "`, expected " + expected_words(expected)};
}

std::string expected_words(std::span<const std::string_view> words) {
  std::string text = words.size() == 1 ? "" : "one of ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text += ", ";
    text += '`';
    text += words[i];
    text += '`';
  }
  return text;
}

JsonError invalid_type(const boost::json::value& found, std::string_view expected) {
  return {"invalid type: " + util::describe_json_value(found) + ", expected " +
          std::string(expected)};
}

// For a value whose JSON type fits but whose content does not, such as -1 where a u64 is expected.
JsonError invalid_value(const boost::json::value& found, std::string_view expected) {
  return {"invalid value: " + util::describe_json_value(found) + ", expected " +
          std::string(expected)};
}

// Wrapping goes from the inside out: key "b" first, then "a", gives "a: b: " before the message.
JsonError in_field(std::string_view key, JsonError inner) {
  return {std::string(key) + ": " + inner.message};
}

}  // namespace rovedizi::util

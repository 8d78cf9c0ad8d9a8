#include "util/json_error.h"

#include "util/json_describe.h"

namespace rovedizi::util {
namespace {}  // namespace

JsonError missing_field(std::string_view key) {
  return {"missing field `" + std::string(key) + "`"};
}

JsonError duplicate_field(std::string_view key) {
  return {"duplicate field `" + std::string(key) + "`"};
}

JsonError unknown_variant(std::string_view word, std::span<const std::string_view> expected) {
  std::string text = "unknown variant `" + std::string(word) + "`, expected ";
  if (expected.size() == 1) {
    text += "`" + std::string(expected[0]) + "`";
    return {text};
  }
  text += "one of ";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i > 0) text += ", ";
    text += "`" + std::string(expected[i]) + "`";
  }
  return {text};
}

JsonError invalid_type(const boost::json::value& found, std::string_view expected) {
  return {"invalid type: " + util::describe_json_value(found) + ", expected " +
          std::string(expected)};
}

JsonError invalid_value(const boost::json::value& found, std::string_view expected) {
  return {"invalid value: " + util::describe_json_value(found) + ", expected " +
          std::string(expected)};
}

JsonError in_field(std::string_view key, JsonError inner) {
  return {std::string(key) + ": " + inner.message};
}

}  // namespace rovedizi::util

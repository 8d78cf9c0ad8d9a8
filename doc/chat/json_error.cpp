/*
 * Builds the message texts for JSON that does not have the expected shape. Nothing here judges the
 * input: the caller decides what is wrong, picks a builder, and can wrap the result with in_field
 * to say where it happened.
 */
#include "doc/chat/json_error.h"

#include <boost/json/serialize.hpp>

namespace rovedizi::doc {
namespace {

std::string describe(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return v.get_bool() ? "boolean `true`" : "boolean `false`";
    case boost::json::kind::int64:
      return "integer `" + std::to_string(v.get_int64()) + "`";
    case boost::json::kind::uint64:
      return "integer `" + std::to_string(v.get_uint64()) + "`";
    case boost::json::kind::double_:
      return "floating point `" + boost::json::serialize(v) + "`";
    case boost::json::kind::string:
      // Serializing adds the quotes and escapes, so a line break inside the string does not break
      // the message over two lines.
      return "string " + boost::json::serialize(v);
    case boost::json::kind::array:
      return "sequence";
    case boost::json::kind::object:
      return "map";
  }
  return "value";
}

}  // namespace

JsonError missing_field(std::string_view key) {
  return {"missing field `" + std::string(key) + "`"};
}

JsonError duplicate_field(std::string_view key) {
  return {"duplicate field `" + std::string(key) + "`"};
}

// With `a` and `b` expected, the text ends in "expected one of `a`, `b`"; a single expected word
// drops the "one of".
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
  return {"invalid type: " + describe(found) + ", expected " + std::string(expected)};
}

JsonError invalid_value(const boost::json::value& found, std::string_view expected) {
  return {"invalid value: " + describe(found) + ", expected " + std::string(expected)};
}

// Wrapping from the inside out builds a path: a missing `c` in `b` in `a` gives "a: b: missing
// field `c`".
JsonError in_field(std::string_view key, JsonError inner) {
  return {std::string(key) + ": " + inner.message};
}

}  // namespace rovedizi::doc

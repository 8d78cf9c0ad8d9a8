/*
 * Chooses the wording by the value's kind: scalars show their content, while an array or object
 * gives just its name, so the text does not grow with what it holds.
 */
#include "util/json_describe.h"

#include "util/json_write.h"

namespace rovedizi::util {

std::string describe_json_value(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return value.get_bool() ? "boolean `true`" : "boolean `false`";
    case boost::json::kind::int64:
      return "integer `" + std::to_string(value.get_int64()) + "`";
    case boost::json::kind::uint64:
      return "integer `" + std::to_string(value.get_uint64()) + "`";
    case boost::json::kind::double_: {
      std::string text = "floating point `";
      // The writer's form keeps the fraction, so 10.0 reads `10.0` and not like an integer.
      json_append_double(text, value.get_double());
      text += '`';
      return text;
    }
    case boost::json::kind::string: {
      std::string text = "string ";
      json_append_string(text, value.get_string());
      return text;
    }
    case boost::json::kind::array:
      return "sequence";
    case boost::json::kind::object:
      return "map";
  }
  return "value";
}

}  // namespace rovedizi::util

/*
 * Looks members up through member_or_null before reading them as an object or array, so nested
 * lookups can be chained without a check at each level.
 */
#include "harness/acp/json_view.h"

namespace rovedizi::harness::acp {

namespace json = boost::json;

const json::object& object_at(const json::value& value) {
  return util::json_fields::object_of(value);
}

const json::object& object_at(const json::object& object, std::string_view key) {
  return object_at(member_or_null(object, key));
}

const json::array& array_at(const json::object& object, std::string_view key) {
  return util::json_fields::array_of(member_or_null(object, key));
}

std::optional<std::string> nonempty_at(const json::object& object, std::string_view key) {
  auto s = string_if_present(object, key);
  // `"key":""` gives none, just as no `key` at all does.
  if (s && s->empty()) return std::nullopt;
  return s;
}

}  // namespace rovedizi::harness::acp

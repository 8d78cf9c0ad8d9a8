#pragma once

// Tolerant readers of the Codex app server's JSON: a field is read under one or more alias
// keys (camelCase first, snake_case second), the first key present wins, and a missing or
// mistyped value reads as absent.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "util/json_fields.h"

namespace rovedizi::harness::codex {

// The object behind `value`, or an empty object.
using util::json_fields::object_of;
// `object[key]` when present, else null.
const boost::json::value& field(const boost::json::object& object, std::string_view key);
// The value of the first alias present, else null.
const boost::json::value& field(const boost::json::object& object,
                                std::initializer_list<std::string_view> keys);
// The string of the first alias present; "" when it is missing or not a string.
std::string text(const boost::json::object& object, std::initializer_list<std::string_view> keys);
inline std::string text(const boost::json::object& object, std::string_view key) {
  return text(object, {key});
}
// A JSON integer of 0 or more, else none.
using util::json_fields::as_u64;
// The array behind `value`, or an empty array.
using util::json_fields::array_of;
// True when `value` is the boolean true.
bool is_true(const boost::json::value& value);
// The value at a JSON pointer, or null.
const boost::json::value& at_pointer(const boost::json::value& value, std::string_view pointer);
// An object would be copied into a temporary value the answer points into.
const boost::json::value& at_pointer(const boost::json::object&, std::string_view) = delete;

}  // namespace rovedizi::harness::codex

#pragma once

// Tolerant readers of an ACP agent's JSON: a missing or mistyped member reads as absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "util/json_fields.h"

namespace rovedizi::harness::acp {

// The object behind `value`, or an empty object.
const boost::json::object& object_at(const boost::json::value& value);
// The object member `key` of `object`, or an empty object.
const boost::json::object& object_at(const boost::json::object& object, std::string_view key);
// The array member `key`, or an empty array.
const boost::json::array& array_at(const boost::json::object& object, std::string_view key);
// The string member `key`, or none.
using util::json_fields::string_if_present;
// The string member `key` when it is not empty, or none.
std::optional<std::string> nonempty_at(const boost::json::object& object, std::string_view key);
// The member `key`, or null.
using util::json_fields::member_or_null;
// A JSON integer of 0 or more, or none.
using util::json_fields::as_u64;

}  // namespace rovedizi::harness::acp

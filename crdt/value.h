// Plain values stored in containers: null, bool, 64-bit integer, double, string, list and map.
// Plain maps keep their key order (insertion order, keys unique).
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "crdt/types.h"

namespace rovedizi::crdt {

struct Value;
using ValueList = std::vector<Value>;
// Ordered key/value pairs; keys are unique.
using ValueMap = std::vector<std::pair<std::string, Value>>;

// Lists and maps in a stored value nest at most this many levels (a scalar is 0 levels, a map of
// scalars 1): as deep as any JSON value a frame of the engine's wire carries. A container refuses
// a deeper value (`too_deep`), and reading bytes refuses one as malformed, so every value a
// document writes reads back.
inline constexpr std::size_t kMaxValueDepth = 128;

struct Value {
  using Storage =
      std::variant<std::monostate, bool, std::int64_t, double, std::string, ValueList, ValueMap>;
  Storage data;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data(b) {}
  Value(int i) : data(std::int64_t{i}) {}
  Value(std::int64_t i) : data(i) {}
  Value(double d) : data(d) {}
  Value(const char* s) : data(std::string(s)) {}
  Value(std::string s) : data(std::move(s)) {}
  Value(std::string_view s) : data(std::string(s)) {}
  Value(ValueList l) : data(std::move(l)) {}
  Value(ValueMap m) : data(std::move(m)) {}

  bool is_null() const { return std::holds_alternative<std::monostate>(data); }
  const bool* as_bool() const { return std::get_if<bool>(&data); }
  const std::int64_t* as_int() const { return std::get_if<std::int64_t>(&data); }
  const double* as_double() const { return std::get_if<double>(&data); }
  const std::string* as_string() const { return std::get_if<std::string>(&data); }
  const ValueList* as_list() const { return std::get_if<ValueList>(&data); }
  const ValueMap* as_map() const { return std::get_if<ValueMap>(&data); }
  // Looks a key up in a plain map value; nullptr when not a map or absent.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value&, const Value&) = default;
};

// Whether `value` nests at most `levels` lists and maps. Walks without recursion, so any value can
// be asked about.
bool nests_within(const Value& value, std::size_t levels);

// JSON form: integers as int64, doubles as double, maps as objects in their key order.
boost::json::value to_json(const Value& value);
// From JSON: unsigned integers above INT64_MAX become doubles; maps keep the object's key order
// (a parsed object holds the last value of a repeated key).
Value from_json(const boost::json::value& json);

// What a container slot holds: a plain value or a child container.
using Entry = std::variant<Value, ContainerId>;

}  // namespace rovedizi::crdt

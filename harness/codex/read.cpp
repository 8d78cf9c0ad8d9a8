#include "harness/codex/read.h"

#include <cmath>

namespace rovedizi::harness::codex {

namespace json = boost::json;

namespace {
const json::object kEmptyObject;
const json::array kEmptyArray;
const json::value kNull;
}  // namespace

const json::object& object_of(const json::value& value) {
  if (const auto* object = value.if_object()) return *object;
  return kEmptyObject;
}

const json::value& field(const json::object& object, std::string_view key) {
  if (const auto* found = object.if_contains(key)) return *found;
  return kNull;
}

const json::value& field(const json::object& object, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    if (const auto* found = object.if_contains(key)) return *found;
  }
  return kNull;
}

std::string text(const json::object& object, std::initializer_list<std::string_view> keys) {
  const auto& value = field(object, keys);
  if (const auto* s = value.if_string()) return std::string(*s);
  return {};
}

std::optional<std::uint64_t> count(const json::value& value) {
  if (const auto* u = value.if_uint64()) return *u;
  if (const auto* i = value.if_int64()) {
    if (*i >= 0) return static_cast<std::uint64_t>(*i);
    return std::nullopt;
  }
  return std::nullopt;
}

const json::array& array_of(const json::value& value) {
  if (const auto* array = value.if_array()) return *array;
  return kEmptyArray;
}

bool is_true(const json::value& value) {
  const auto* b = value.if_bool();
  return b && *b;
}

const json::value& at_pointer(const json::value& value, std::string_view pointer) {
  boost::system::error_code ec;
  const auto* found = value.find_pointer(pointer, ec);
  if (ec || !found) return kNull;
  return *found;
}

}  // namespace rovedizi::harness::codex

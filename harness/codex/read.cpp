/*
 * Looks up JSON members and answers with a reference to the value found or to one shared null, so
 * callers can chain lookups without checks.
 */
#include "harness/codex/read.h"

namespace rovedizi::harness::codex {

namespace json = boost::json;

namespace {
// Lives as long as the program, so a reference to it stays valid after the lookup returns.
const json::value kNull;
}  // namespace

const json::value& field(const json::object& object, std::string_view key) {
  if (const auto* found = object.if_contains(key)) return *found;
  return kNull;
}

const json::value& field(const json::object& object, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    // A key that is present wins even when its value is null or mistyped.
    if (const auto* found = object.if_contains(key)) return *found;
  }
  return kNull;
}

std::string text(const json::object& object, std::initializer_list<std::string_view> keys) {
  const auto& value = field(object, keys);
  if (const auto* s = value.if_string()) return std::string(*s);
  return {};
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

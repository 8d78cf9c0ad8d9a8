#include "harness/acp/json_view.h"

namespace rovedizi::harness::acp {

namespace json = boost::json;

namespace {
const json::object kEmptyObject;
const json::array kEmptyArray;
const json::value kNull;
}  // namespace

const json::object& object_at(const json::value& value) {
  const auto* o = value.if_object();
  return o ? *o : kEmptyObject;
}

const json::object& object_at(const json::object& object, std::string_view key) {
  return object_at(member_or_null(object, key));
}

const json::array& array_at(const json::object& object, std::string_view key) {
  const auto* a = member_or_null(object, key).if_array();
  return a ? *a : kEmptyArray;
}

std::optional<std::string> nonempty_at(const json::object& object, std::string_view key) {
  auto s = string_if_present(object, key);
  if (s && s->empty()) return std::nullopt;
  return s;
}

std::optional<std::uint64_t> unsigned_of(const json::value& value) {
  if (const auto* u = value.if_uint64()) return *u;
  if (const auto* i = value.if_int64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

}  // namespace rovedizi::harness::acp

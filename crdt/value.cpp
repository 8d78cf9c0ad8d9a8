/*
 * Looks keys up in plain values, measures how deeply they nest, and converts them to and from
 * Boost.JSON. Both conversions recurse once per level of lists and maps, while the nesting check
 * keeps its own stack, so it can run first on a value of unknown depth. Maps are vectors of pairs,
 * so lookup is a scan and key order survives both conversions.
 */
#include "crdt/value.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <limits>
#include <utility>
#include <vector>

namespace rovedizi::crdt {

// Scans the pairs in order, since a map value has no index. The pointer refers into this value, so
// it holds only while the map is neither changed nor destroyed.
const Value* Value::find(std::string_view key) const {
  auto* m = as_map();
  if (!m) return nullptr;
  for (auto& [k, v] : *m)
    if (k == key) return &v;
  return nullptr;
}

// A list or map counts itself as one level, even when empty, and hands its children a count one
// higher. For [[1]] with `levels` 1, the outer list gives 0 + 1 and passes, the inner gives 1 + 1
// and the walk stops with false.
bool nests_within(const Value& value, std::size_t levels) {
  // Each entry: a value and the levels of lists and maps around it.
  std::vector<std::pair<const Value*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [v, around] = pending.back();
    pending.pop_back();
    if (auto* list = v->as_list()) {
      if (around + 1 > levels) return false;
      for (const Value& e : *list) pending.emplace_back(&e, around + 1);
    } else if (auto* map = v->as_map()) {
      if (around + 1 > levels) return false;
      for (const auto& [key, e] : *map) pending.emplace_back(&e, around + 1);
    }
  }
  return true;
}

boost::json::value to_json(const Value& value) {
  struct Visitor {
    boost::json::value operator()(std::monostate) const { return nullptr; }
    boost::json::value operator()(bool b) const { return b; }
    boost::json::value operator()(std::int64_t i) const { return i; }
    boost::json::value operator()(double d) const { return d; }
    boost::json::value operator()(const std::string& s) const { return boost::json::string(s); }
    boost::json::value operator()(const ValueList& l) const {
      boost::json::array a;
      a.reserve(l.size());
      for (auto& v : l) a.push_back(to_json(v));
      return a;
    }
    boost::json::value operator()(const ValueMap& m) const {
      boost::json::object o;
      o.reserve(m.size());
      for (auto& [k, v] : m) o[k] = to_json(v);
      return o;
    }
  };
  return std::visit(Visitor{}, value.data);
}

Value from_json(const boost::json::value& json) {
  switch (json.kind()) {
    case boost::json::kind::null:
      return Value();
    case boost::json::kind::bool_:
      return Value(json.get_bool());
    case boost::json::kind::int64:
      return Value(json.get_int64());
    case boost::json::kind::uint64: {
      auto u = json.get_uint64();
      // 9223372036854775807 still fits and stays an integer; 9223372036854775808 becomes a double,
      // and larger values may be rounded.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Value(static_cast<std::int64_t>(u));
      return Value(static_cast<double>(u));
    }
    case boost::json::kind::double_:
      return Value(json.get_double());
    case boost::json::kind::string:
      return Value(std::string(json.get_string()));
    case boost::json::kind::array: {
      ValueList l;
      l.reserve(json.get_array().size());
      for (auto& v : json.get_array()) l.push_back(from_json(v));
      return Value(std::move(l));
    }
    case boost::json::kind::object: {
      // A JSON object's keys are unique already (parsing keeps the last of repeated keys).
      ValueMap m;
      m.reserve(json.get_object().size());
      for (auto& kv : json.get_object())
        m.emplace_back(std::string(kv.key()), from_json(kv.value()));
      return Value(std::move(m));
    }
  }
  return Value();
}

}  // namespace rovedizi::crdt

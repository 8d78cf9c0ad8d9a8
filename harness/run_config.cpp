/*
 * Compares run configurations by value, reducing each model option to an optional text first.
 */
#include "harness/run_config.h"

#include <set>
#include <string_view>

#include <boost/json/value.hpp>

#include "util/json_write.h"

namespace rovedizi::harness {
namespace {

// Because all values become text, the string "true" and the boolean true compare equal, as do null
// and an absent key.
std::optional<std::string> comparison_text(const boost::json::object& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end() || it->value().is_null()) return std::nullopt;
  if (it->value().is_string()) {
    std::string_view text = it->value().get_string();
    if (text.empty()) return std::nullopt;
    return std::string(text);
  }
  return util::json_compact(it->value());
}

}  // namespace

bool same_model_options(const boost::json::object& a, const boost::json::object& b) {
  // The union of both key sets catches a key that just one side has: {"fastMode":true} differs
  // from {}, but {"fastMode":""} does not. The views point into `a` and `b`, which outlive the
  // set.
  std::set<std::string_view> keys;
  for (const auto& entry : a) keys.insert(entry.key());
  for (const auto& entry : b) keys.insert(entry.key());
  for (auto key : keys) {
    if (comparison_text(a, key) != comparison_text(b, key)) return false;
  }
  return true;
}

bool default_same_run_config(const RunConfig& a, const RunConfig& b) {
  return a.model == b.model && a.reasoning == b.reasoning &&
         same_model_options(a.model_options, b.model_options) && a.cwd == b.cwd;
}

// Tests equality, not order, so narrower rights also count as different.
bool same_rights(const RunConfig& a, const RunConfig& b) {
  return a.sandbox == b.sandbox && a.bypass_permissions == b.bypass_permissions;
}

}  // namespace rovedizi::harness

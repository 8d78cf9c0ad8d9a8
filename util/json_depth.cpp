/*
 * Checks nesting with a work list of its own instead of the call stack, then turns a value past
 * the kept bound into the readers' error.
 */
#include "util/json_depth.h"

#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace rovedizi::util {

bool json_nests_within(const boost::json::value& value, std::size_t levels) {
  // Each entry: a value and the arrays and objects around it.
  std::vector<std::pair<const boost::json::value*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    // Copied out, since the pop and the pushes below end the entry's life.
    auto [v, around] = pending.back();
    pending.pop_back();
    if (const auto* array = v->if_array()) {
      // An empty container counts too: with `levels` 1, [{}] passes at the array (0 + 1) and fails
      // at the object (1 + 1).
      if (around + 1 > levels) return false;
      for (const auto& element : *array) pending.emplace_back(&element, around + 1);
    } else if (const auto* object = v->if_object()) {
      if (around + 1 > levels) return false;
      for (const auto& entry : *object) pending.emplace_back(&entry.value(), around + 1);
    }
  }
  return true;
}

std::optional<JsonError> kept_depth_error(const boost::json::value& value) {
  if (json_nests_within(value, kMaxKeptJsonDepth)) return std::nullopt;
  return invalid_value(value,
                       "a value nesting at most " + std::to_string(kMaxKeptJsonDepth) + " levels");
}

}  // namespace rovedizi::util

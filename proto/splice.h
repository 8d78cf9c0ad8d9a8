#pragma once

// Rebuilding a text with some of its byte ranges replaced.

#include <string>
#include <string_view>

namespace rovedizi::proto {

// `text` with each item's `range` replaced by `replacement(item)`; items are in text order and
// do not overlap. Everything outside the ranges is copied byte for byte.
template <class Items, class Replace>
std::string splice_ranges(std::string_view text, const Items& items, Replace replacement) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (const auto& item : items) {
    out.append(text.substr(at, item.range.start - at));
    out += replacement(item);
    at = item.range.end;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace rovedizi::proto

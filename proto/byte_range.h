#pragma once

#include <cstddef>

namespace rovedizi::proto {

// A half-open range of byte offsets [start, end) into a text.
struct ByteRange {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

}  // namespace rovedizi::proto

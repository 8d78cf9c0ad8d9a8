// Elements that stay in place once made (references to them stay valid as the store grows),
// kept in chunks of 4, 8, 16, ... up to 256 elements: no allocation per element, and a small
// document holds only a small chunk. Elements are never removed. A chunk is never larger than
// the largest block a heap arena serves (as few as 4 elements when one is large), so a store
// grown while its document's arena is current keeps every chunk in that arena's pages.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "util/heap_arena.h"

namespace rovedizi::crdt::detail {

template <class T>
class ChunkedStore {
 public:
  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) {
    auto [chunk, at] = locate(i);
    return chunks_[chunk][at];
  }
  const T& operator[](std::size_t i) const {
    auto [chunk, at] = locate(i);
    return chunks_[chunk][at];
  }
  // The next element, default-constructed.
  T& emplace_back() {
    auto [chunk, at] = locate(size_);
    if (chunk == chunks_.size()) chunks_.push_back(std::make_unique<T[]>(chunk_size(chunk)));
    ++size_;
    return chunks_[chunk][at];
  }

 private:
  static constexpr std::size_t kFirst = 4;
  // The chunks of 4 .. 128, then 256 each; fewer doublings when the chunks of 256 would not fit
  // an arena block (an array of T also holds its element count before the elements).
  static constexpr std::size_t doublings() {
    std::size_t d = 6;
    while (d > 0 && (kFirst << d) * sizeof(T) + sizeof(std::size_t) > util::kArenaLargestBlock) --d;
    return d;
  }
  static constexpr std::size_t kDoublings = doublings();
  static constexpr std::size_t kFull = kFirst << kDoublings;
  static constexpr std::size_t kGrowing = kFirst * ((std::size_t{1} << kDoublings) - 1);

  static std::size_t chunk_size(std::size_t chunk) { return kFirst << std::min(chunk, kDoublings); }
  // (chunk, index in it) of element i.
  static std::pair<std::size_t, std::size_t> locate(std::size_t i) {
    if (i < kGrowing) {
      const std::size_t chunk = std::bit_width(i / kFirst + 1) - 1;
      return {chunk, i - kFirst * ((std::size_t{1} << chunk) - 1)};
    }
    const std::size_t past = i - kGrowing;
    return {kDoublings + past / kFull, past % kFull};
  }

  std::vector<std::unique_ptr<T[]>> chunks_;
  std::size_t size_ = 0;
};

}  // namespace rovedizi::crdt::detail

// Elements that stay in place once made (references to them stay valid as the store grows),
// kept in chunks of 4, 8, 16, ... up to 256 elements: no allocation per element, and a small
// document holds only a small chunk. Elements are never removed.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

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
  static constexpr std::size_t kDoublings = 6;  // the chunks of 4 .. 128, then 256 each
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

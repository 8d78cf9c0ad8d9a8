// Heap accounting for the tests of the CRDT layer: the test binary replaces the global
// operator new and delete (memory_watch_test.cpp) so that a test can bound what a call holds
// at its peak, and make allocations past a budget fail as they would when memory runs out.
#pragma once

#include <cstddef>
#include <optional>

namespace rovedizi::crdt::testing {

// Measures from construction to destruction; one at a time.
class MemoryWatch {
 public:
  // With a budget, an allocation that would hold more than `budget` bytes above the level at
  // construction throws std::bad_alloc.
  explicit MemoryWatch(std::optional<std::size_t> budget = std::nullopt);
  ~MemoryWatch();
  MemoryWatch(const MemoryWatch&) = delete;
  MemoryWatch& operator=(const MemoryWatch&) = delete;

  // The most bytes held above the level at construction so far.
  std::size_t peak() const;
  // Allocations refused for the budget so far.
  std::size_t refused() const;

 private:
  long long base_;
};

}  // namespace rovedizi::crdt::testing

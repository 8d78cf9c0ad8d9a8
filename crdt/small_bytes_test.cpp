#include "crdt/small_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace rovedizi::crdt::detail {
namespace {

// Sizes on both sides of what fits in place; every copy, move and reassignment between them
// keeps the bytes (and, under the sanitizers, frees each heap copy once).
TEST(CrdtSmallBytes, BytesSurviveCopiesMovesAndReassignmentAcrossTheInlineLimit) {
  std::vector<std::string> cases;
  for (std::size_t n : {0, 1, 22, 23, 24, 300}) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i * 7 + 1));
    cases.push_back(s);
  }
  cases.push_back(std::string("a\0b", 3));
  for (const auto& first : cases) {
    for (const auto& second : cases) {
      SmallBytes a;
      a.assign(first);
      EXPECT_EQ(a.view(), first);
      EXPECT_EQ(a.empty(), first.empty());
      SmallBytes copy(a);
      a.assign(second);
      EXPECT_EQ(copy.view(), first);
      EXPECT_EQ(a.view(), second);
      SmallBytes moved(std::move(copy));
      EXPECT_EQ(moved.view(), first);
      moved = a;
      EXPECT_EQ(moved.view(), second);
      a = std::move(moved);
      EXPECT_EQ(a.view(), second);
      a.clear();
      EXPECT_TRUE(a.empty());
    }
  }
}

}  // namespace
}  // namespace rovedizi::crdt::detail

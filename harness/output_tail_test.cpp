/*
 * Checks the tail's cut and the id list's eviction exactly at their limits.
 */
#include "harness/output_tail.h"

#include <gtest/gtest.h>

namespace rovedizi::harness {
namespace {

TEST(OutputTail, KeepsShortOutputWholeAndCutsTheFront) {
  std::string exact(kOutputTailBytes, 'a');
  EXPECT_EQ(output_tail(exact), exact);
  // One byte over the limit, so the cut is 1 and just the "b" goes.
  std::string longer = "b" + exact;
  EXPECT_EQ(output_tail(longer), exact);
}

TEST(OutputTail, StartsOnTheNextCharacterWhenTheCutSplitsOne) {
  // 20,000 bytes; the cut at 3,616 lands on the second byte of "é".
  std::string text(3615, 'x');
  // These bytes sit at 3,615 and 3,616; the cut moves on to 3,617, leaving 16,383.
  text += "\xC3\xA9";
  text += std::string(20000 - text.size(), 'y');
  auto tail = output_tail(text);
  EXPECT_EQ(tail.size(), 16383u);
  EXPECT_EQ(tail.front(), 'y');
}

TEST(RecentIds, ForgetsTheOldestAfter256AndNeverStoresEmptyIds) {
  RecentIds ids;
  EXPECT_TRUE(ids.remember("a"));
  EXPECT_FALSE(ids.remember("a"));
  EXPECT_TRUE(ids.remember(""));
  EXPECT_TRUE(ids.remember(""));
  // "a" holds one slot, so id0 to id254 fill the list and id255 pushes "a" out.
  for (int i = 0; i < 256; ++i) ids.remember("id" + std::to_string(i));
  EXPECT_FALSE(ids.contains("a"));
  EXPECT_TRUE(ids.contains("id0"));
  EXPECT_TRUE(ids.remember("a"));
  EXPECT_FALSE(ids.contains("id0"));
  EXPECT_TRUE(ids.contains("id1"));
}

}  // namespace
}  // namespace rovedizi::harness

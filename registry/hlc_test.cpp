/*
 * Checks the text form of stamps, their bytewise order, and how the clock moves when wall time
 * stands still, goes back or reaches the end of its range. The clock tests call next_hlc on a test
 * replica whose wall time the test sets, so each expected stamp is exact. Two of them also write
 * the replica's clock directly, to reach a bound without counting up to it.
 */
#include "registry/hlc.h"

#include <gtest/gtest.h>

#include <limits>

#include "registry/testing/fixtures.h"

namespace rovedizi::registry {
namespace {

TEST(HlcStamp, TextForms) {
  struct Case {
    std::string got;
    std::string want;
  };
  // The widths are minimums: a millisecond value of 14 digits is printed whole, not cut to 13.
  const Case cases[] = {
      {format_stamp(42, 7, "d1"), "0000000000042-000007-d1"},
      {format_stamp(1'700'000'000'123, 999'999, "mac"), "1700000000123-999999-mac"},
      {format_stamp(12'345'678'901'234, 0, "x"), "12345678901234-000000-x"},
      {zero_stamp(), "0000000000000-000000-seed"},
      {migration_stamp(0), "0000000000001-000000-migration"},
      {migration_stamp(-5), "0000000000001-000000-migration"},
      {migration_stamp(1'700'000'000'000), "1700000000000-000000-migration"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(HlcStamp, TextOrderIsByteOrder) {
  EXPECT_LT(zero_stamp(), format_stamp(1, 0, "a"));
  // The counter decides before the device does: 000001-z sorts below 000002-a although z is above
  // a.
  EXPECT_LT(format_stamp(5, 1, "z"), format_stamp(5, 2, "a"));
  EXPECT_LT(format_stamp(5, 1, "a"), format_stamp(5, 1, "ab"));  // a prefix is smaller
  EXPECT_LT(format_stamp(5, 1, "Z"), format_stamp(5, 1, "a"));
}

TEST(HlcClock, FrozenWallClockCountsThenCarriesIntoMilliseconds) {
  testing::TestRegistry t("d1", 42);
  EXPECT_EQ(next_hlc(t.replica), "0000000000042-000000-d1");
  EXPECT_EQ(next_hlc(t.replica), "0000000000042-000001-d1");
  EXPECT_EQ(next_hlc(t.replica), "0000000000042-000002-d1");
  // With the counter at its bound the next stamp carries, so 42 ms becomes 43 and the counter
  // restarts at 0. The wall clock still reads 42 after that, so the following stamp counts on from
  // 43.
  t.replica.clock.counter = HlcClock::kMaxCounter;
  EXPECT_EQ(next_hlc(t.replica), "0000000000043-000000-d1");
  EXPECT_EQ(next_hlc(t.replica), "0000000000043-000001-d1");
}

// A clock caught up to the last millisecond the range holds never wraps round to a stamp below
// every other one.
TEST(HlcClock, AtTheEndOfTheRangeTheClockHoldsItsLastStamp) {
  constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
  testing::TestRegistry t("d1", 42);
  t.replica.clock = HlcClock{kLast, HlcClock::kMaxCounter};
  const std::string held = format_stamp(kLast, HlcClock::kMaxCounter, "d1");
  EXPECT_EQ(next_hlc(t.replica), held);
  EXPECT_EQ(next_hlc(t.replica), held);
  EXPECT_EQ(t.replica.clock, (HlcClock{kLast, HlcClock::kMaxCounter}));
  // A counter past the bound, as a caught-up stamp may carry, holds the same way.
  t.replica.clock = HlcClock{kLast, 4'000'000'000u};
  EXPECT_EQ(next_hlc(t.replica), held);
}

TEST(HlcClock, WallClockBackwardsKeepsMillisecondsAndRaisesCounter) {
  const std::int64_t hour = 3'600'000;
  testing::TestRegistry t("d1", 10 * hour);
  std::string first = next_hlc(t.replica);
  *t.now = 9 * hour;
  std::string second = next_hlc(t.replica);
  // 9 h is not above the clock's 10 h, so the milliseconds stay and only the counter moves, from 0
  // to 1.
  EXPECT_EQ(second, format_stamp(10 * hour, 1, "d1"));
  EXPECT_GT(second, first);
  *t.now = 11 * hour;
  EXPECT_EQ(next_hlc(t.replica), format_stamp(11 * hour, 0, "d1"));
}

}  // namespace
}  // namespace rovedizi::registry

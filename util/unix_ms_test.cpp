/*
 * Checks the conversion to epoch milliseconds on both sides of zero and at the edges of a
 * millisecond.
 */
#include "util/unix_ms.h"

#include <gtest/gtest.h>

namespace rovedizi::util {
namespace {

TEST(UnixMs, WholeMillisecondsSinceTheEpochAndZeroBeforeIt) {
  using std::chrono::duration_cast;
  using std::chrono::system_clock;
  using namespace std::chrono_literals;
  struct Case {
    std::chrono::nanoseconds since_epoch;
    std::int64_t ms;
  };
  // One nanosecond short of a millisecond gives 0, and 1'500'999'999 ns gives 1500: the remainder
  // is cut, never rounded up.
  const Case cases[] = {
      {-5s, 0},
      {-1ns, 0},
      {0ns, 0},
      {999'999ns, 0},
      {1ms, 1},
      {1'500'999'999ns, 1500},
      {1'700'000'000'123ms, 1'700'000'000'123},
  };
  for (const Case& c : cases) {
    const system_clock::time_point at(duration_cast<system_clock::duration>(c.since_epoch));
    EXPECT_EQ(unix_ms_or_zero(at), c.ms) << c.since_epoch.count() << " ns";
  }
}

}  // namespace
}  // namespace rovedizi::util

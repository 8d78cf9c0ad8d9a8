// The malformed-frame warnings of one connection, on times the test gives: one line per
// interval, then one count line for the rest.
#include "rpc/frame_warnings.h"

#include <gtest/gtest.h>

#include "util/testing/log_capture.h"

namespace rovedizi::rpc {
namespace {

using namespace std::chrono_literals;

TEST(FrameWarnings, OneLinePerIntervalAndACountForTheRest) {
  util::testing::LogCapture log;
  FrameWarnings warnings;
  const auto start = FrameWarnings::Clock::time_point{} + 1h;
  for (int i = 0; i < 1000; ++i) warnings.warn("bad frame", start + i * 1ms);
  EXPECT_EQ(log.count("bad frame"), 1u);
  // The next interval's first warning logs the count of the last one, then itself.
  warnings.warn("bad frame", start + FrameWarnings::kInterval + 1ms);
  EXPECT_EQ(log.count("bad frame"), 2u);
  EXPECT_EQ(log.count("rpc: 999 more malformed client frames in the last interval"), 1u);
  warnings.warn("bad frame", start + FrameWarnings::kInterval + 2ms);
  warnings.flush();
  EXPECT_EQ(log.count("rpc: 1 more malformed client frames in the last interval"), 1u);
  // Nothing counted, nothing to say.
  warnings.flush();
  EXPECT_EQ(log.count("more malformed client frames"), 2u);
}

}  // namespace
}  // namespace rovedizi::rpc

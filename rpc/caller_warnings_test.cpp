// The warnings a caller can multiply, on times the test gives: one line per interval, then one
// count line for the rest, naming what was counted.
#include "rpc/caller_warnings.h"

#include <gtest/gtest.h>

#include "util/testing/log_capture.h"

namespace rovedizi::rpc {
namespace {

using namespace std::chrono_literals;

TEST(CallerWarnings, OneLinePerIntervalAndACountForTheRest) {
  util::testing::LogCapture log;
  CallerWarnings warnings("rpc", "malformed client frames");
  const auto start = CallerWarnings::Clock::time_point{} + 1h;
  for (int i = 0; i < 1000; ++i) warnings.warn("bad frame", start + i * 1ms);
  EXPECT_EQ(log.count("bad frame"), 1u);
  // The next interval's first warning logs the count of the last one, then itself.
  warnings.warn("bad frame", start + CallerWarnings::kInterval + 1ms);
  EXPECT_EQ(log.count("bad frame"), 2u);
  EXPECT_EQ(log.count("rpc: 999 more malformed client frames in the last interval"), 1u);
  warnings.warn("bad frame", start + CallerWarnings::kInterval + 2ms);
  warnings.flush();
  EXPECT_EQ(log.count("rpc: 1 more malformed client frames in the last interval"), 1u);
  // Nothing counted, nothing to say.
  warnings.flush();
  EXPECT_EQ(log.count("more malformed client frames"), 2u);
}

// A few of an interval may be logged whole; what is still counted when they end is logged then.
TEST(CallerWarnings, AFewWholeThenCountedAndTheCountLoggedAtTheEnd) {
  util::testing::LogCapture log;
  {
    CallerWarnings warnings("rpc", "failed websocket handshakes", 10);
    const auto start = CallerWarnings::Clock::time_point{} + 1h;
    for (int i = 0; i < 300; ++i) warnings.warn("rpc: websocket handshake failed", start);
    EXPECT_EQ(log.count("rpc: websocket handshake failed"), 10u);
    warnings.warn("rpc: websocket handshake failed", start + CallerWarnings::kInterval);
    EXPECT_EQ(log.count("rpc: 290 more failed websocket handshakes in the last interval"), 1u);
    EXPECT_EQ(log.count("rpc: websocket handshake failed"), 11u);
    for (int i = 0; i < 20; ++i)
      warnings.warn("rpc: websocket handshake failed", start + CallerWarnings::kInterval);
  }
  EXPECT_EQ(log.count("rpc: websocket handshake failed"), 20u);
  EXPECT_EQ(log.count("rpc: 11 more failed websocket handshakes in the last interval"), 1u);
}

}  // namespace
}  // namespace rovedizi::rpc

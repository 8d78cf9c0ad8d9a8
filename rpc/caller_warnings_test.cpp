// The warnings a caller can multiply, on times the test gives: one line per interval, then one
// count line for the rest, naming what was counted.
#include "rpc/caller_warnings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "util/testing/log_capture.h"

namespace rovedizi::rpc {
namespace {

using namespace std::chrono_literals;

// An interval logs its first `whole` warnings and counts the rest; the next interval's first
// warning logs that count, then itself; a flush, or the end, logs what is still counted, and
// nothing when nothing is.
TEST(CallerWarnings, AFewOfEachIntervalWholeAndACountForTheRest) {
  const struct {
    const char* what;
    const char* line;
    std::size_t whole;
    int burst;  // warnings of the first interval
    std::chrono::milliseconds apart;
    int next;      // warnings of the next interval
    bool flushed;  // the count goes out with a flush, else with the end
  } cases[] = {
      {"malformed client frames", "bad frame", 1, 1000, 1ms, 2, true},
      {"failed websocket handshakes", "rpc: websocket handshake failed", 10, 300, 0ms, 21, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    util::testing::LogCapture log;
    const std::string more = std::string("more ") + c.what + " in the last interval";
    auto counted = [&](int n) { return log.count("rpc: " + std::to_string(n) + " " + more); };
    const auto whole = static_cast<int>(c.whole);
    {
      CallerWarnings warnings("rpc", c.what, c.whole);
      const auto start = CallerWarnings::Clock::time_point{} + 1h;
      for (int i = 0; i < c.burst; ++i) warnings.warn(c.line, start + i * c.apart);
      EXPECT_EQ(log.count(c.line), c.whole);
      warnings.warn(c.line, start + CallerWarnings::kInterval + 1ms);
      EXPECT_EQ(counted(c.burst - whole), 1u);
      EXPECT_EQ(log.count(c.line), c.whole + 1);
      for (int i = 1; i < c.next; ++i)
        warnings.warn(c.line, start + CallerWarnings::kInterval + 2ms);
      if (c.flushed) {
        warnings.flush();
        EXPECT_EQ(counted(c.next - whole), 1u);
        warnings.flush();
        EXPECT_EQ(log.count(more), 2u);
      }
    }
    EXPECT_EQ(counted(c.next - whole), 1u);
    EXPECT_EQ(log.count(more), 2u);
    EXPECT_EQ(log.count(c.line), static_cast<std::size_t>(whole + std::min(whole, c.next)));
  }
}

}  // namespace
}  // namespace rovedizi::rpc

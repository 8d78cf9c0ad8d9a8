/*
 * Pins down how instants turn into RFC 3339 text and back, and how they turn into epoch
 * milliseconds. Expected instants are built from a calendar day plus an offset since midnight, so
 * they do not depend on the code under test. The formatting table is also read back through the
 * parser, which ties the two directions together. Cases with single nanoseconds need a
 * system_clock that ticks in nanoseconds.
 */
#include "util/time.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace rovedizi::util {
namespace {

using namespace std::chrono;

// The sum is in nanoseconds, which does not convert implicitly to a coarser clock tick, hence the
// cast; a coarser clock would drop the remainder.
system_clock::time_point at(sys_days day, nanoseconds since_midnight = {}) {
  return system_clock::time_point(
      duration_cast<system_clock::duration>(day.time_since_epoch() + since_midnight));
}

TEST(Rfc3339, FormatsUtcWithTheFewestExactDigitsOrGroupsOfThree) {
  const sys_days day = 2024y / May / 1;
  struct Case {
    system_clock::time_point time;
    const char* fewest;
    const char* in_threes;
  };
  // 120us is 0.00012 s: Fewest drops the trailing zero and writes five digits, InThrees pads to
  // six. The case 1 ms before the epoch needs rounding down to the second, -1 s plus 999 ms;
  // rounding towards zero would leave a negative fraction.
  const Case cases[] = {
      {at(day, 12h), "2024-05-01T12:00:00Z", "2024-05-01T12:00:00Z"},
      {at(day, 12h + 500ms), "2024-05-01T12:00:00.5Z", "2024-05-01T12:00:00.500Z"},
      {at(day, 12h + 120ms), "2024-05-01T12:00:00.12Z", "2024-05-01T12:00:00.120Z"},
      {at(day, 12h + 1ms), "2024-05-01T12:00:00.001Z", "2024-05-01T12:00:00.001Z"},
      {at(day, 12h + 1234us), "2024-05-01T12:00:00.001234Z", "2024-05-01T12:00:00.001234Z"},
      {at(day, 12h + 120us), "2024-05-01T12:00:00.00012Z", "2024-05-01T12:00:00.000120Z"},
      {at(day, 12h + 1ms + 1ns), "2024-05-01T12:00:00.001000001Z",
       "2024-05-01T12:00:00.001000001Z"},
      {at(day, 10ns), "2024-05-01T00:00:00.00000001Z", "2024-05-01T00:00:00.000000010Z"},
      {at(day, 23h + 59min + 59s + 999999999ns), "2024-05-01T23:59:59.999999999Z",
       "2024-05-01T23:59:59.999999999Z"},
      {at(day, 1us), "2024-05-01T00:00:00.000001Z", "2024-05-01T00:00:00.000001Z"},
      {system_clock::time_point{}, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {system_clock::time_point{} - 1ms, "1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999Z"},
      {at(2000y / February / 29), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_utc(c.time), c.fewest);
    EXPECT_EQ(format_rfc3339_utc(c.time, FractionDigits::InThrees), c.in_threes);
    EXPECT_EQ(parse_rfc3339(c.fewest), c.time) << c.fewest;
    EXPECT_EQ(parse_rfc3339(c.in_threes), c.time) << c.in_threes;
  }
}

TEST(Rfc3339, ParsesOffsetsAndVariants) {
  const auto noon = at(2024y / May / 1, 12h);
  struct Case {
    const char* text;
    system_clock::time_point time;
  };
  // An offset is subtracted to reach UTC: 14:30 at +02:30 and 07:00 at -05:00 are both 12:00, and
  // midnight at +12:00 falls back to noon of the day before. Of the thirteen fraction digits the
  // last four are dropped.
  const Case cases[] = {
      {"2024-05-01T12:00:00Z", noon},
      {"2024-05-01t12:00:00z", noon},
      {"2024-05-01T14:30:00+02:30", noon},
      {"2024-05-01T07:00:00-05:00", noon},
      {"2024-05-02T00:00:00+12:00", noon},
      {"2024-05-01T12:00:00-00:00", noon},
      {"2024-05-01T12:00:00.000Z", noon},
      {"2024-05-01T12:00:00.1234567891234Z", noon + 123456789ns},
      {"2016-12-31T23:59:60Z", at(2017y / January / 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.time) << c.text;
}

TEST(Rfc3339, RejectsMalformedText) {
  // The last two are well-formed dates; a signed 64-bit nanosecond count spans only about 1677 to
  // 2262.
  const char* cases[] = {
      "",
      "2024-05-01",
      "2024-05-01T12:00:00",        // no offset
      "2024-05-01 12:00:00Z",       // space separator
      "2024-5-01T12:00:00Z",        // short month
      "2024-13-01T12:00:00Z",       // month 13
      "2023-02-29T12:00:00Z",       // not a leap year
      "2024-05-01T24:00:00Z",       // hour 24
      "2024-05-01T12:60:00Z",       // minute 60
      "2024-05-01T12:00:61Z",       // second 61
      "2024-05-01T12:00:00.Z",      // empty fraction
      "2024-05-01T12:00:00+0200",   // offset without colon
      "2024-05-01T12:00:00+24:00",  // offset hour 24
      "2024-05-01T12:00:00Zjunk",   // trailing text
      "9999-12-31T23:59:59Z",       // beyond the clock's range
      "0001-01-01T00:00:00Z",       // before it
  };
  for (const char* text : cases) EXPECT_EQ(parse_rfc3339(text), std::nullopt) << text;
}

TEST(Rfc3339, NowIsCurrent) {
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const auto now = now_unix_ms();
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // Equality is allowed because all three readings may fall in the same millisecond; a system
  // clock set back in between would fail this.
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(UnixMs, WholeMillisecondsSinceTheEpochAndZeroBeforeIt) {
  struct Case {
    nanoseconds since_epoch;
    std::int64_t ms;
  };
  // 1'500'999'999 ns is cut to 1500, not rounded to 1501; -5 s shows the clamp, as a bare cast
  // would give -5000.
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

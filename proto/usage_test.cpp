/*
 * Checks the usage parsers, the plan label, the reset time reader and the JSON form against small
 * literal texts. The label and reset tests run over tables, and a failing case prints its input.
 * Expected instants are built by at() from Unix seconds, so they do not lean on the RFC 3339
 * reading that is being tested.
 */
#include "proto/usage.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "util/json_write.h"

namespace rovedizi::proto {
namespace {

using std::chrono::seconds;

// Whole seconds convert to the clock's finer duration without loss, so the tests can compare
// instants for exact equality.
UtcTime at(std::int64_t unix_seconds) {
  return UtcTime(seconds(unix_seconds));
}

TEST(Usage, ClaudeWindows) {
  // A percentage of 150 has to come out as 1.5, which shows that no cap is applied, and the
  // missing five_hour window must not hide the weekly one.
  auto only_week = parse_claude_usage_windows(boost::json::parse(
      R"({"seven_day":{"utilization":150,"resets_at":"2025-01-01T00:00:00Z"}})"));
  ASSERT_TRUE(only_week.has_value());
  ASSERT_EQ(only_week->size(), 1u);
  EXPECT_EQ((*only_week)[0].label, "Week");
  EXPECT_FLOAT_EQ((*only_week)[0].used_fraction, 1.5f);
  EXPECT_EQ((*only_week)[0].resets_at, at(1735689600));

  // A null reset and a missing one both leave resets_at empty without costing the window.
  auto both = parse_claude_usage_windows(boost::json::parse(
      R"({"five_hour":{"utilization":12.5,"resets_at":null},"seven_day":{"utilization":-3}})"));
  ASSERT_TRUE(both.has_value());
  ASSERT_EQ(both->size(), 2u);
  // 12.5 / 100 is 0.125, which a float holds exactly, so the whole struct can be compared. The
  // -0.03 below has no exact float and gets a tolerant comparison.
  EXPECT_EQ((*both)[0], (AgentUsageWindow{"Session", 0.125f, std::nullopt}));
  EXPECT_FLOAT_EQ((*both)[1].used_fraction, -0.03f);

  // In turn: a percentage given as text, an answer that is an array, a window that is not an
  // object, and an answer with neither key.
  for (const char* none :
       {R"({"five_hour":{"utilization":"50"}})", R"([])", R"({"five_hour":5})", R"({})"}) {
    EXPECT_FALSE(parse_claude_usage_windows(boost::json::parse(none)).has_value()) << none;
  }
}

TEST(Usage, CodexWindowLabelsAndPlan) {
  struct Case {
    const char* seconds;  // JSON text of limit_window_seconds, or null for none
    const char* label;
  };
  // Neighbours such as 431999 and 432000 pin each cut to the second. The cases from the null
  // pointer on carry no usable length; they fall back to Session, and the window itself is kept.
  const Case cases[] = {
      {"18000", "Session"},      {"604800", "Week"},
      {"2592000", "Month"},      {"431999", "Session"},
      {"432000", "Week"},        {"2419199", "Week"},
      {"2419200", "Month"},      {nullptr, "Session"},
      {"3600.5", "Session"},     {"-5", "Session"},
      {"\"604800\"", "Session"}, {"18446744073709551615", "Session"},  // read as signed: negative
  };
  for (const auto& c : cases) {
    std::string window = R"({"used_percent":40)";
    // The length goes in as raw JSON text, so one table can hold whole, fractional, negative and
    // quoted values.
    if (c.seconds) window += std::string(",\"limit_window_seconds\":") + c.seconds;
    window += "}";
    auto snap = parse_codex_usage_windows(boost::json::parse(
        R"({"plan_type":"plus","rate_limit":{"primary_window":)" + window + "}}"));
    ASSERT_TRUE(snap.has_value()) << window;
    ASSERT_EQ(snap->windows.size(), 1u);
    EXPECT_EQ(snap->windows[0].label, c.label) << window;
    EXPECT_EQ(snap->plan_label, "ChatGPT Plus");
  }
  // A plan alone does not make a snapshot, whether the only window is unusable or rate_limit is
  // absent altogether.
  EXPECT_FALSE(parse_codex_usage_windows(boost::json::parse(
      R"({"plan_type":"plus","rate_limit":{"primary_window":{"used_percent":"1"}}})")));
  EXPECT_FALSE(parse_codex_usage_windows(boost::json::parse(R"({"plan_type":"plus"})")));
  // Only the secondary window is given, so it lands at index 0.
  auto no_plan = parse_codex_usage_windows(boost::json::parse(
      R"({"plan_type":7,"rate_limit":{"secondary_window":{"used_percent":1,"reset_at":1700000000}}})"));
  ASSERT_TRUE(no_plan.has_value());
  EXPECT_EQ(no_plan->plan_label, std::nullopt);
  EXPECT_EQ(no_plan->windows[0].resets_at, at(1700000000));
}

TEST(Usage, PlanLabels) {
  EXPECT_EQ(chatgpt_plan_label("plus"), "ChatGPT Plus");
  EXPECT_EQ(chatgpt_plan_label("team"), "ChatGPT Team");
  EXPECT_EQ(chatgpt_plan_label("éclair"), "ChatGPT Éclair");
  // One character may become several, and the x after it must survive. That holds only if the tail
  // is cut by the length of the source character and not by that of its upper-case form.
  EXPECT_EQ(chatgpt_plan_label("ßx"), "ChatGPT SSx");
  EXPECT_EQ(chatgpt_plan_label("\u1FB3x"), "ChatGPT \u0391\u0399x");  // alpha with ypogegrammeni
  EXPECT_EQ(chatgpt_plan_label("\u1F50"), "ChatGPT \u03A5\u0313");
  EXPECT_EQ(chatgpt_plan_label("Pro"), "ChatGPT Pro");
  EXPECT_EQ(chatgpt_plan_label(""), std::nullopt);
  EXPECT_EQ(chatgpt_plan_label(std::nullopt), std::nullopt);
}

TEST(Usage, ResetTimes) {
  struct Case {
    const char* json;
    std::optional<UtcTime> time;
  };
  // The first five rows name one instant in different forms; 00:13:20 at +02:00 is 22:13:20 UTC on
  // the day before.
  const Case cases[] = {
      {"1700000000", at(1700000000)},
      {"\"2023-11-14T22:13:20Z\"", at(1700000000)},
      {"\"2023-11-14t22:13:20Z\"", at(1700000000)},
      {"\"2023-11-14 22:13:20Z\"", at(1700000000)},
      {"\"2023-11-15T00:13:20+02:00\"", at(1700000000)},
      {"-60", at(-60)},
      {"1700000000.5", std::nullopt},
      {"9223372036854775807", std::nullopt},  // beyond the clock's range
      {"\"tomorrow\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = boost::json::parse(c.json);
    EXPECT_EQ(parse_reset_time(&v), c.time) << c.json;
  }
  // A null pointer stands for a missing key, unlike the JSON null in the table, yet both give no
  // time.
  EXPECT_EQ(parse_reset_time(nullptr), std::nullopt);
}

TEST(Usage, PlausibleResets) {
  auto now = at(1700000000);
  // The upper end belongs to the range and the lower end does not: exactly 3024000 s passes, one
  // millisecond more fails, and now itself fails.
  EXPECT_TRUE(is_plausible_reset_time(now + seconds(3024000), now));
  EXPECT_TRUE(is_plausible_reset_time(now + seconds(1), now));
  EXPECT_FALSE(is_plausible_reset_time(now + seconds(3024000) + std::chrono::milliseconds(1), now));
  EXPECT_FALSE(is_plausible_reset_time(now, now));
  EXPECT_FALSE(is_plausible_reset_time(now - seconds(1), now));
}

TEST(Usage, JsonForm) {
  // 0.07f is chosen because it would show extra digits if it were simply widened to a double. The
  // expected text also fixes the order of the keys, which a Boost.JSON object keeps as inserted.
  UsageSnapshot snap{{{"Session", 0.07f, at(1700000000)}, {"Week", 1.5f, std::nullopt}},
                     "ChatGPT Plus"};
  EXPECT_EQ(
      util::json_compact(to_value(snap)),
      R"({"windows":[{"label":"Session","usedFraction":0.07,"resetsAt":"2023-11-14T22:13:20Z"},)"
      R"({"label":"Week","usedFraction":1.5,"resetsAt":null}],"planLabel":"ChatGPT Plus"})");
}

}  // namespace
}  // namespace rovedizi::proto

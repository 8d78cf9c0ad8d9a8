/*
 * Pins the exact texts and parsing rules of the automation vocabulary. Label and time checks run
 * from tables of inputs, so a new case is usually one more row. Refused times are checked twice,
 * once for the stored input and once for the quoted message built from it. The filter test goes
 * through compact JSON, which fixes member order as well as values.
 */
#include "proto/automation_labels.h"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "util/json_write.h"

namespace rovedizi::proto {
namespace {

using K = SkipReason::Kind;
using R = AutomationRunStatus;
using O = AutomationOutcome;

// The rows cover each status, each outcome of a settled run and each skip reason, so a changed
// wording fails here.
TEST(AutomationLabels, RunLabels) {
  struct Case {
    R status;
    std::optional<O> outcome;
    std::optional<SkipReason> skip;
    const char* label;
  };
  // Two rows mark edges: a skipped run without a reason ends in a colon and a space, and the last
  // row shows that a timed-out run ignores its outcome.
  const Case cases[] = {
      {R::Queued, std::nullopt, std::nullopt, "Queued"},
      {R::Skipped, std::nullopt, std::nullopt, "Skipped: "},
      {R::Skipped, std::nullopt, SkipReason{K::Preflight, "nothing new"},
       "Skipped: preflight: nothing new"},
      {R::Skipped, std::nullopt, SkipReason{K::PreflightError, "exit 2"},
       "Skipped: preflight failed: exit 2"},
      {R::Skipped, std::nullopt, SkipReason{K::Missed, ""},
       "Skipped: missed (the device was asleep)"},
      {R::Skipped, std::nullopt, SkipReason{K::EngineOffline, ""},
       "Skipped: missed (Rovedizi wasn't running)"},
      {R::Skipped, std::nullopt, SkipReason{K::QueueFull, ""}, "Skipped: the queue was full"},
      {R::Skipped, std::nullopt, SkipReason{K::RateLimited, ""},
       "Skipped: hit the hourly run limit"},
      {R::Skipped, std::nullopt, SkipReason{K::PreviousRunning, ""},
       "Skipped: the previous run was still going"},
      {R::Skipped, std::nullopt, SkipReason{K::QuietHours, ""}, "Skipped: quiet hours"},
      {R::Skipped, std::nullopt, SkipReason{K::MissingProject, ""},
       "Skipped: the project is missing on this device"},
      {R::Skipped, std::nullopt, SkipReason{K::Disabled, ""},
       "Skipped: the automation was turned off"},
      {R::Running, std::nullopt, std::nullopt, "Running"},
      {R::AwaitingInput, std::nullopt, std::nullopt, "Waiting for input"},
      {R::Settled, std::nullopt, std::nullopt, "Finished"},
      {R::Settled, O::Done, std::nullopt, "Done"},
      {R::Settled, O::Blocked, std::nullopt, "Needs you"},
      {R::Settled, O::Failed, std::nullopt, "Failed"},
      {R::Settled, O::NoAction, std::nullopt, "Nothing to do"},
      {R::Settled, O::Unknown, std::nullopt, "No report"},
      {R::Failed, std::nullopt, std::nullopt, "Failed"},
      {R::Cancelled, std::nullopt, std::nullopt, "Cancelled"},
      {R::TimedOut, O::Done, std::nullopt, "Timed out"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(automation_run_label(c.status, c.outcome, c.skip), c.label);
  }
}

TEST(AutomationLabels, Words) {
  // All eight statuses are listed because the words come from a table indexed by position; a
  // swapped pair of entries would fail. Outcomes and skip reasons are only sampled below.
  const std::pair<R, std::string_view> statuses[] = {
      {R::Queued, "queued"},       {R::Skipped, "skipped"},
      {R::Running, "running"},     {R::AwaitingInput, "awaitingInput"},
      {R::Settled, "settled"},     {R::Failed, "failed"},
      {R::Cancelled, "cancelled"}, {R::TimedOut, "timedOut"},
  };
  for (const auto& [status, word] : statuses) EXPECT_EQ(run_status_word(status), word);
  EXPECT_EQ(outcome_word(O::NoAction), "no_action");
  EXPECT_EQ(skip_reason_word(K::EngineOffline), "engine_offline");
  EXPECT_EQ(skip_reason_word(K::PreflightError), "preflight_error");
}

TEST(AutomationLabels, TimesOfDay) {
  // Each spelling must give 9 and 5: missing leading zeros, a plus sign on the hour and outer
  // whitespace make no difference.
  for (std::string_view ok : {"9:05", " 09:05 ", "+9:5", "\t9:05\n"}) {
    EXPECT_EQ(parse_hh_mm(ok), (TimeOfDay{9, 5})) << ok;
  }
  EXPECT_EQ(parse_hh_mm("23:59"), (TimeOfDay{23, 59}));
  EXPECT_EQ(parse_hh_mm("00:00"), (TimeOfDay{0, 0}));
  // The bad inputs fail at different steps: "24:00" and "12:60" at the range check, "12" for want
  // of a colon, "12:" and ":30" on an empty part, "12:30:00" on the colon left in the minutes, and
  // "256:00" before narrowing to a byte.
  for (std::string_view bad : {"24:00", "12:60", "12", "12:", ":30", "12:30:00", "ab:cd", "+:5",
                               "-1:05", "256:00", "9 :05"}) {
    auto t = parse_hh_mm(bad);
    // Must be an ASSERT, since calling error() on an expected that holds a value is undefined.
    ASSERT_FALSE(t.has_value()) << bad;
    EXPECT_EQ(t.error(), TimeOfDayError{std::string(bad)});
    // Plain concatenation matches only because no input in this list contains a character that
    // needs escaping.
    EXPECT_EQ(to_string(t.error()), "\"" + std::string(bad) + "\" is not a time (HH:MM)");
  }
  EXPECT_EQ(to_string(parse_hh_mm("25:00").error()), "\"25:00\" is not a time (HH:MM)");
  // Covers the escapes together: the quote, the backslash, the control byte and the newline are
  // rewritten, while the leading space stays, which shows that the error keeps the untrimmed
  // input.
  EXPECT_EQ(to_string(parse_hh_mm(" 2\"5\\:\x01\n").error()),
            "\" 2\\\"5\\\\:\\u{1}\\n\" is not a time (HH:MM)");
}

TEST(AutomationLabels, FilterValuesAndTriggerDefaults) {
  EXPECT_EQ(filter_value_words(true), std::vector<std::string>{"true"});
  EXPECT_EQ(filter_value_words(false), std::vector<std::string>{"false"});
  EXPECT_EQ(filter_value_words(std::string("main")), std::vector<std::string>{"main"});
  EXPECT_EQ(filter_value_words(std::vector<std::string>{"a", "b"}),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(default_time_zone(), "UTC");
  auto filters = default_pr_filters();
  ASSERT_EQ(filters.size(), 1u);
  // Comparing the serialized text also checks that the list becomes a JSON array and that the
  // members keep their order.
  EXPECT_EQ(
      util::json_compact(to_value(filters[0])),
      R"({"field":"authorAssociation","op":"one_of","value":["OWNER","MEMBER","COLLABORATOR"]})");
}

TEST(AutomationLabels, FindAutomation) {
  struct Automation {
    std::string id;
    int n;
  };
  // The duplicate "b" shows that the first match wins, giving 2 and not 3, and "B" shows that case
  // matters.
  std::vector<Automation> automations = {{"a", 1}, {"b", 2}, {"b", 3}};
  ASSERT_NE(find_automation(automations, "b"), nullptr);
  EXPECT_EQ(find_automation(automations, "b")->n, 2);
  EXPECT_EQ(find_automation(automations, "B"), nullptr);
  // Through a const container the template must deduce a pointer to const, so this line also
  // checks that it compiles.
  const auto& view = automations;
  EXPECT_EQ(find_automation(view, "a")->n, 1);
}

}  // namespace
}  // namespace rovedizi::proto

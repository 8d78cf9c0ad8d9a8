/*
 * Runs the automations module through its public calls and compares the results with fixed text,
 * instants and error cases. Small helpers turn RFC 3339 literals into instants and reduce a
 * schedule to one string, either its pattern or next run, or the refusal's sentence, so a single
 * comparison covers success and failure. The schedule tests go from parsing to next occurrences,
 * quiet hours, labels and the combined next run, and the others cover definition checks, pull
 * request filters and prompt files. Times are passed in rather than read from the clock, which
 * keeps the expected instants fixed. The prompt file tests share a fixture that builds a temporary
 * project folder for each test.
 */
#include "engine/automations/schedule.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "engine/automations/cron.h"
#include "engine/automations/filters.h"
#include "engine/automations/prompt_files.h"
#include "engine/automations/validation.h"
#include "util/testing/temp_dir.h"
#include "util/time.h"

namespace rovedizi::automations {
namespace {

using namespace std::chrono_literals;

// The parse result is dereferenced without a check, so the text must be valid RFC 3339. Use it for
// literals in the tests, not for text under test.
Instant at(std::string_view text) {
  return *util::parse_rfc3339(text);
}
// Formats in UTC whatever zone the schedule used, so expected values are written as UTC and a
// failed comparison prints readable times.
std::string text(Instant t) {
  return util::format_rfc3339_utc(t);
}

// Sets only the preset and the zone. The tests lean on the other fields' defaults: minute 0, time
// 09:00, day of month 1, no weekdays, no cron text and no instant. Changing a default in
// ScheduleTrigger changes expected patterns and labels here.
ScheduleTrigger trigger(SchedulePreset preset, std::string tz = "UTC") {
  ScheduleTrigger t;
  t.preset = preset;
  t.tz = std::move(tz);
  return t;
}

// Folds both outcomes into one string: the compiled pattern's text, or the refusal's sentence.
// "none" stands for a parsed schedule without a pattern, as a one-time schedule has.
std::string pattern_of(const ScheduleTrigger& t) {
  auto parsed = schedule::parse_schedule(t);
  if (!parsed) return to_string(parsed.error());
  return parsed->pattern ? parsed->pattern->text : "none";
}

// Goes through parse_schedule with the Cron preset instead of compiling directly, so the zone
// lookup and the field count check also apply. "none" means the schedule parsed but has no later
// occurrence, which keeps it apart from a refusal's sentence.
std::string next(std::string_view cron, std::string_view tz, std::string_view after) {
  ScheduleTrigger t = trigger(SchedulePreset::Cron, std::string(tz));
  t.cron = std::string(cron);
  auto parsed = schedule::parse_schedule(t);
  if (!parsed) return to_string(parsed.error());
  auto found = schedule::next_after(*parsed, at(after));
  return found ? text(*found) : "none";
}

TEST(Schedule, PresetsBuildTheirPatterns) {
  auto hourly = trigger(SchedulePreset::Hourly);
  EXPECT_EQ(pattern_of(hourly), "0 * * * *");
  // 60 is the first value past the range, so this pins the upper limit at 59.
  hourly.minute = 60;
  EXPECT_EQ(pattern_of(hourly), "The minute must be between 0 and 59");
  auto daily = trigger(SchedulePreset::Daily);
  // Single digits are accepted, and the pattern is built from the numbers read, minute first: 9:5
  // becomes "5 9".
  daily.time = "9:5";
  EXPECT_EQ(pattern_of(daily), "5 9 * * *");
  daily.time = "24:00";
  EXPECT_EQ(pattern_of(daily), "\"24:00\" is not a time (HH:MM)");
  auto weekly = trigger(SchedulePreset::Weekly);
  EXPECT_EQ(pattern_of(weekly), "Pick at least one day for a weekly schedule");
  // Stored days count from Monday as 0, while cron counts from Sunday as 0, so each day shifts by
  // one modulo 7: 6 becomes 0 and 4 becomes 5. The pattern lists them in ascending order without
  // duplicates, hence "0,5".
  weekly.days = {6, 4, 4};  // sun, fri, fri
  EXPECT_EQ(pattern_of(weekly), "0 9 * * 0,5");
  auto monthly = trigger(SchedulePreset::Monthly);
  monthly.dayOfMonth = 32;
  EXPECT_EQ(pattern_of(monthly), "The day of the month must be between 1 and 31");
  auto cron = trigger(SchedulePreset::Cron);
  EXPECT_EQ(pattern_of(cron), "A custom schedule needs a cron expression");
  // Four fields, six fields and a nickname, which is a single field, all get the field count
  // sentence. The nickname is not expanded and not reported as an illegal character.
  for (std::string bad : {"0 9 * *", "0 9 * * * *", "@daily"}) {
    cron.cron = bad;
    EXPECT_EQ(pattern_of(cron), "A cron expression has 5 fields: minute hour day month weekday");
  }
  // Any white space separates the fields: a vertical tab, a no-break space.
  cron.cron = "0\v9\u00a0* * 1-5";
  // The pattern keeps the text as written. The separators are not normalised to plain spaces.
  EXPECT_EQ(pattern_of(cron), "0\v9\u00a0* * 1-5");
  // 4 January 2025 is a Saturday, so the first weekday at 09:00 is Monday the 6th. This shows the
  // unusual separators really split the fields, not only that the text was accepted.
  EXPECT_EQ(next("0\v9\u00a0* * 1-5", "UTC", "2025-01-04T00:00:00Z"), "2025-01-06T09:00:00Z");
  // 7 is accepted as a second name for Sunday, but 9 is past the weekday range. The schedule's
  // sentence wraps the compiler's own.
  cron.cron = "0 9 * * 9";
  EXPECT_EQ(pattern_of(cron), "Invalid schedule 0 9 * * 9: Component error: Number out of bounds.");
  // The compiler upper-cases the text before it looks for illegal characters, so the message names
  // 'X' while the pattern in front of it keeps the written 'x'.
  cron.cron = "0 9 * * x";
  EXPECT_EQ(pattern_of(cron),
            "Invalid schedule 0 9 * * x: Pattern contains illegal characters: CronPattern "
            "contains illegal character 'X' in part 'X'");
  // A character outside ASCII is named whole, never by its first byte.
  cron.cron = "0 9 * * \u00e9";
  EXPECT_EQ(pattern_of(cron),
            "Invalid schedule 0 9 * * \u00e9: Pattern contains illegal characters: CronPattern "
            "contains illegal character '\u00e9' in part '\u00e9'");
  // Zone names are compared with exact case, so a lower-case spelling of a real zone is refused
  // and shown as written.
  auto zoned = trigger(SchedulePreset::Daily, "europe/berlin");
  EXPECT_EQ(pattern_of(zoned), "europe/berlin is not an IANA time zone");
  // The system's zone folder also holds the machine's own zone under this name.
  EXPECT_EQ(pattern_of(trigger(SchedulePreset::Daily, "localtime")),
            "localtime is not an IANA time zone");
  // Blanks around the name are trimmed, older alias names such as US/Pacific and Zulu are
  // accepted, and empty text gives UTC.
  for (std::string ok : {" Europe/Berlin ", "US/Pacific", "Zulu", ""}) {
    EXPECT_TRUE(schedule::parse_time_zone(ok)) << ok;
  }
  EXPECT_EQ(pattern_of(trigger(SchedulePreset::Once)), "A one-time schedule needs a time");
}

// Each refusal of a schedule is its own case; a cron pattern that does not compile keeps the
// compiler's error with it.
TEST(Schedule, EachRefusalIsItsCase) {
  using Case = schedule::ScheduleError::Case;
  // Builds a changed trigger inside one expression, so a table row can hold it directly. The
  // parameter is generic because each lambda passed in has its own type.
  auto with = [](SchedulePreset preset, auto&& change) {
    ScheduleTrigger t = trigger(preset);
    change(t);
    return t;
  };
  // The rows follow the order of the enum. The quiet-hours case is missing here because
  // parse_schedule takes no quiet hours; it is checked at the end of the test. A new case that a
  // schedule can give needs a row.
  const struct {
    ScheduleTrigger trigger;
    Case which;
  } rows[] = {
      {with(SchedulePreset::Daily, [](auto& t) { t.tz = "Mars/Olympus"; }), Case::UnknownZone},
      {trigger(SchedulePreset::Once), Case::OnceNeedsTime},
      {with(SchedulePreset::Hourly, [](auto& t) { t.minute = 60; }), Case::MinuteOutOfRange},
      {with(SchedulePreset::Daily, [](auto& t) { t.time = "24:00"; }), Case::Time},
      {trigger(SchedulePreset::Weekly), Case::NoWeekday},
      {with(SchedulePreset::Monthly, [](auto& t) { t.dayOfMonth = 0; }), Case::DayOutOfRange},
      {trigger(SchedulePreset::Cron), Case::CronMissing},
      {with(SchedulePreset::Cron, [](auto& t) { t.cron = "0 9 * *"; }), Case::CronFieldCount},
      {with(SchedulePreset::Cron, [](auto& t) { t.cron = "0 9 * * 9"; }), Case::InvalidCron},
  };
  for (const auto& row : rows) {
    auto parsed = schedule::parse_schedule(row.trigger);
    // Asserts rather than expects, because reading error() from a result that holds a value is
    // undefined.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().which, row.which) << to_string(parsed.error());
  }
  // A time that does not read keeps the time reader's error whole, in a schedule as in quiet
  // hours.
  auto late =
      schedule::parse_schedule(with(SchedulePreset::Daily, [](auto& t) { t.time = "24:00"; }));
  ASSERT_FALSE(late);
  ASSERT_TRUE(late.error().time);
  EXPECT_EQ(*late.error().time, proto::TimeOfDayError{"24:00"});
  // The start reads and the end does not, so the error must name "8h", the text that failed. No
  // zone is needed, since the call is expected to give an error and no window is used.
  auto quiet = schedule::parse_quiet_hours({"08:00", "8h"}, nullptr);
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().which, Case::Time);
  EXPECT_EQ(to_string(quiet.error()), "\"8h\" is not a time (HH:MM)");
  auto bad =
      schedule::parse_schedule(with(SchedulePreset::Cron, [](auto& t) { t.cron = "0 9 * * x"; }));
  ASSERT_FALSE(bad);
  ASSERT_TRUE(bad.error().cron);
  EXPECT_EQ(bad.error().cron->which, cron::CronError::Case::IllegalCharacter);
  // The character is held as text, not as a single char, so that one of several bytes, such as an
  // accented letter, fits whole.
  EXPECT_EQ(bad.error().cron->character, "X");
  // Called directly, the compiler has its own field count error, which states the number found.
  // parse_schedule reports a wrong count as its own CronFieldCount case with another sentence, so
  // the two must be checked apart.
  auto six = cron::compile("0 9 * * * *");
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().which, cron::CronError::Case::FieldCount);
  EXPECT_EQ(to_string(six.error()),
            "Invalid pattern: Pattern must consist of five fields, found 6.");
  // Equal times could mean an empty window or a whole day, so they are refused rather than read
  // either way.
  EXPECT_EQ(schedule::parse_quiet_hours({"08:00", "08:00"}, nullptr).error().which,
            Case::QuietSameTime);
}

// The definition checks' refusals that show a name: the case, and the sentence with the name in
// it, as the user reads it.
TEST(Validation, RefusalsNamingWhatTheyRefuse) {
  using Case = ValidationError::Case;
  // Only the project lookup is filled in, and it knows just "p1". Another id gives nullopt, which
  // is how the "elsewhere" row reaches ProjectMissing.
  ValidationLookups lookups;
  lookups.project_of = [](const std::string& id) -> std::optional<ProjectInfo> {
    if (id != "p1") return std::nullopt;
    return ProjectInfo{"p1", "project", "/tmp", std::nullopt};
  };
  // A definition that passes as it stands, as the last check of the test confirms. That makes each
  // row's refusal the result of its one change.
  auto base = [] {
    Automation a;
    a.name = "Nightly";
    a.projectId = "p1";
    a.triggers = {trigger(SchedulePreset::Daily)};
    a.action.harness = "codex";
    a.action.prompt = "Check";
    return a;
  };
  auto tool = [](std::string name, std::string command) {
    AutomationTool t;
    t.name = std::move(name);
    t.command = std::move(command);
    return t;
  };
  // std::function gives the differing lambdas one type. Some capture the local tool helper by
  // reference, so the rows must not outlive this test body.
  const struct {
    std::function<void(Automation&)> change;
    Case which;
    std::string text;
  } rows[] = {
      {[&](Automation& a) { a.tools = {tool("Slack!", "x")}; }, Case::ToolName,
       "Slack!: can't name a tool: use lowercase letters, digits, - and _"},
      {[&](Automation& a) {
         // Names are trimmed before they are compared, so " slack " collides with "slack", and the
         // sentence shows the trimmed name.
         a.tools = {tool("slack", "x"), tool(" slack ", "y")};
       },
       Case::ToolNameTwice, "Two tools are named slack"},
      {[&](Automation& a) { a.tools = {tool("slack", "  ")}; }, Case::ToolCommand,
       "The slack tool needs a command"},
      {[](Automation& a) { a.projectId = "elsewhere"; }, Case::ProjectMissing,
       "Pick a project on this device"},
      {[](Automation& a) { a.action.harness = "pi"; }, Case::Unsandboxed,
       "Pi doesn't enforce a sandbox, so it can only run unattended with full access. Choose "
       "full access (and confirm it), or use Claude Code or Codex."},
      {[](Automation& a) {
         a.policy.quietHours = QuietHours{"08:00", "08:00"};
       },
       Case::QuietHours, "Quiet hours start and end at the same time"},
      {[](Automation& a) { a.promptFile = ".rovedizi/automations/never-written.md"; },
       Case::PromptFile, ".rovedizi/automations/never-written.md is missing"},
      {[](Automation& a) {
         // Runs at minutes 0, 4, 8 and so on lie 4 minutes apart, one below the smallest spacing
         // allowed.
         ScheduleTrigger t = trigger(SchedulePreset::Cron);
         t.cron = "*/4 * * * *";
         a.triggers = {t};
       },
       Case::TooFrequent, "Schedules run at most every 5 minutes"},
  };
  for (const auto& row : rows) {
    Automation a = base();
    row.change(a);
    auto valid = validate_automation(a, at("2025-01-01T00:00:00Z"), lookups);
    ASSERT_FALSE(valid) << row.text;
    EXPECT_EQ(valid.error().which, row.which) << row.text;
    EXPECT_EQ(to_string(valid.error()), row.text);
  }
  // The prompt file's own error is kept, not only its sentence.
  Automation unread = base();
  unread.promptFile = ".rovedizi/automations/never-written.md";
  auto refused = validate_automation(unread, at("2025-01-01T00:00:00Z"), lookups);
  ASSERT_FALSE(refused);
  // The cause can hold errors of several types, and get_if gives null when another type is stored.
  // The null check must therefore come before the case is read.
  const auto* cause = std::get_if<PromptFileError>(&refused.error().cause);
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->which, PromptFileError::Case::Missing);
  Automation fine = base();
  EXPECT_TRUE(validate_automation(fine, at("2025-01-01T00:00:00Z"), lookups));
}

// Every component error the cron compiler gives, each from the smallest text that causes it.
TEST(Schedule, CronComponentErrors) {
  struct Case {
    std::string pattern;
    std::string error;
  };
  // Neighbouring rows differ by little but take different paths. "61" alone is out of bounds,
  // while "70/5" has a start past 59 and gets the stepping sentence. "5-2" is a range that runs
  // backwards, and "5-70/2" is a stepped range whose end is too large.
  const std::vector<Case> cases = {
      {"1,,2 * * * *", "Invalid number."},
      {"61 * * * *", "Number out of bounds."},
      {"-2 * * * *", "Invalid start of range."},
      {"1- * * * *", "Invalid end of range."},
      {"5-2 * * * *", "Range out of bounds."},
      {"1-2-3 * * * *", "Invalid range syntax."},
      {"*/ * * * *", "Invalid step."},
      {"*/0 * * * *", "Step cannot be zero."},
      {"*/-1 * * * *", "Invalid step."},
      {"5/-2 * * * *", "Invalid step."},
      {"*/2/3 * * * *", "Invalid stepped range syntax."},
      {"1-/2 * * * *", "Invalid range syntax in stepping."},
      {"1-2-3/2 * * * *", "Invalid range syntax in stepping."},
      {"5-70/2 * * * *", "Range is out of bounds in stepping."},
      {"70/5 * * * *", "Value exceeded max after stepping."},
      {"0 0 WW * *", "Invalid day for closest weekday."},
      {"0 0 32W * *", "Day for closest weekday out of bounds."},
      {"0 0 * * 1#", "Invalid nth specifier."},
      {"0 0 * * 1#6", "Nth specifier out of bounds."},
  };
  for (const auto& c : cases) {
    // Compiles directly, so the sentence is the compiler's own, without the "Invalid schedule"
    // wrapping that parse_schedule adds.
    auto compiled = cron::compile(c.pattern);
    ASSERT_FALSE(compiled) << c.pattern;
    EXPECT_EQ(to_string(compiled.error()), "Component error: " + c.error) << c.pattern;
    EXPECT_EQ(compiled.error().which, cron::CronError::Case::Component) << c.pattern;
  }
}

// A weekday and a day of the month normally combine as either one: "0 9 1 * MON" runs on 1 January
// 2025, a Wednesday. A plus sign requires both, so "+MON" waits for 1 September, the first month
// start that is a Monday. "L" is the month's last day, "5L" its last Friday, and "1#2" its second
// Monday, the 13th. A date that does not exist, such as 31 February, ends in no result rather than
// an endless search.
TEST(Schedule, NextOccurrences) {
  struct Case {
    // In the Berlin spring row, 02:00Z is 03:00 local and past that day's 02:30. The next day has
    // no 02:30, so the run moves to 03:00 summer time, 01:00Z. In autumn the first 02:30 is 00:30Z
    // and the second, 01:30Z, is passed over. In the New York row, 06:05Z is the second 01:05, the
    // repeated 01:30 is skipped, and the next run is 02:30, 07:30Z.
    std::string cron, tz, after, expected;
  } cases[] = {
      {"0 * * * *", "UTC", "2025-01-06T10:00:00Z", "2025-01-06T11:00:00Z"},
      {"0 9 * * mon-fri", "UTC", "2025-01-03T09:00:00Z", "2025-01-06T09:00:00Z"},
      {"0 9 * * 7", "UTC", "2025-01-01T00:00:00Z", "2025-01-05T09:00:00Z"},
      {"0 9 1 * +MON", "UTC", "2025-01-01T00:00:00Z", "2025-09-01T09:00:00Z"},
      {"0 9 1 * MON", "UTC", "2025-01-01T00:00:00Z", "2025-01-01T09:00:00Z"},
      {"0 0 31 * *", "UTC", "2025-02-01T00:00:00Z", "2025-03-31T00:00:00Z"},
      {"0 0 L * *", "UTC", "2025-02-01T00:00:00Z", "2025-02-28T00:00:00Z"},
      {"0 0 * * 5L", "UTC", "2025-01-01T00:00:00Z", "2025-01-31T00:00:00Z"},
      {"0 0 * * 1#2", "UTC", "2025-01-01T00:00:00Z", "2025-01-13T00:00:00Z"},
      {"0 0 31 2 *", "UTC", "2025-01-01T00:00:00Z", "none"},
      // The given instant's fraction stays while the search keeps to its month.
      {"0 * * * *", "UTC", "2025-01-06T10:00:00.25Z", "2025-01-06T11:00:00.25Z"},
      {"0 0 * * *", "UTC", "2025-01-30T10:00:00.25Z", "2025-01-31T00:00:00.25Z"},
      {"0 0 * * *", "UTC", "2025-01-31T10:00:00.25Z", "2025-02-01T00:00:00Z"},
      {"0 0 1 1 *", "UTC", "2025-01-06T10:00:00.25Z", "2026-01-01T00:00:00Z"},
      // A step past the field's end gives the start value alone.
      {"59/2147483647 * * * *", "UTC", "2025-01-01T00:00:00Z", "2025-01-01T00:59:00Z"},
      // "?" is "*" wherever it stands in a day field.
      {"0 9 ? * MON", "UTC", "2025-01-01T00:00:00Z", "2025-01-06T09:00:00Z"},
      {"0 9 1,? * *", "UTC", "2025-01-01T10:00:00Z", "2025-01-02T09:00:00Z"},
      {"0 0 ?/10 * *", "UTC", "2025-01-02T00:00:00Z", "2025-01-11T00:00:00Z"},
      {"0 9 * * +?", "UTC", "2025-01-01T10:00:00Z", "2025-01-02T09:00:00Z"},
      // Spring forward in Berlin (2025-03-30, 02:00 becomes 03:00).
      {"30 2 * * *", "Europe/Berlin", "2025-03-29T02:00:00Z", "2025-03-30T01:00:00Z"},
      {"*/30 * * * *", "Europe/Berlin", "2025-03-30T00:30:00Z", "2025-03-30T01:00:00Z"},
      // Fall back (2025-10-26, 03:00 becomes 02:00): 02:30 runs once, at the first one.
      {"30 2 * * *", "Europe/Berlin", "2025-10-25T12:00:00Z", "2025-10-26T00:30:00Z"},
      {"30 2 * * *", "Europe/Berlin", "2025-10-26T00:30:00Z", "2025-10-27T01:30:00Z"},
      // From inside the repeated hour: its first 02:30 is past, so the next is the next day's,
      // and the half hours go on after the repeat, never before the given time.
      {"30 2 * * *", "Europe/Berlin", "2025-10-26T01:05:00Z", "2025-10-27T01:30:00Z"},
      {"*/30 * * * *", "Europe/Berlin", "2025-10-26T01:05:00Z", "2025-10-26T02:00:00Z"},
      {"30 * * * *", "America/New_York", "2025-11-02T06:05:00Z", "2025-11-02T07:30:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(next(c.cron, c.tz, c.after), c.expected) << c.cron;
  auto once = trigger(SchedulePreset::Once);
  once.at = at("2025-01-01T00:00:00Z");
  auto parsed = schedule::parse_schedule(once);
  ASSERT_TRUE(parsed);
  // The search is strictly after the given instant. Asked from its own time, a one-time schedule
  // has nothing left, and one second earlier it still gives that time. A caller that passes the
  // last run's time therefore never gets the same run again.
  EXPECT_FALSE(schedule::next_after(*parsed, *once.at));
  EXPECT_EQ(schedule::next_after(*parsed, *once.at - 1s), once.at);
}

TEST(Schedule, QuietHoursLabelsAndSpread) {
  // The start is later than the end, so the window wraps over midnight: a time is inside when it
  // is at or after 22:00 or before 07:00.
  auto night = schedule::parse_quiet_hours({"22:00", "07:00"}, schedule::utc_zone());
  ASSERT_TRUE(night);
  EXPECT_TRUE(schedule::in_quiet_hours(*night, at("2025-01-01T23:59:00Z")));
  EXPECT_TRUE(schedule::in_quiet_hours(*night, at("2025-01-01T06:59:00Z")));
  // The end is exclusive, so work may start at exactly 07:00. The start is inclusive, as the 09:00
  // check below shows.
  EXPECT_FALSE(schedule::in_quiet_hours(*night, at("2025-01-01T07:00:00Z")));
  EXPECT_FALSE(schedule::in_quiet_hours(*night, at("2025-01-01T21:59:00Z")));
  // Before midnight the end falls on the next day. At 06:00, in the check below, the same window
  // ends on the same day.
  EXPECT_EQ(text(schedule::quiet_hours_end(*night, at("2025-01-01T23:00:00Z"))),
            "2025-01-02T07:00:00Z");
  EXPECT_EQ(text(schedule::quiet_hours_end(*night, at("2025-01-01T06:00:00Z"))),
            "2025-01-01T07:00:00Z");
  EXPECT_EQ(to_string(schedule::parse_quiet_hours({"08:00", "08:00"}, nullptr).error()),
            "Quiet hours start and end at the same time");
  // With the start before the end the window stays within one day, so both bounds apply together.
  auto day = schedule::parse_quiet_hours({"09:00", "17:00"}, schedule::utc_zone());
  ASSERT_TRUE(day);
  EXPECT_TRUE(schedule::in_quiet_hours(*day, at("2025-01-01T09:00:00Z")));
  EXPECT_FALSE(schedule::in_quiet_hours(*day, at("2025-01-01T17:00:00Z")));
  // An end the clocks skip ends the window at the first minute after it that exists.
  auto berlin = schedule::parse_time_zone("Europe/Berlin");
  ASSERT_TRUE(berlin);
  // In Berlin, 02:30 on 30 March 2025 falls in the skipped hour. The window opened on the evening
  // of the 29th and ends when clocks read 03:00, which is 01:00Z.
  auto skipped_end = schedule::parse_quiet_hours({"22:00", "02:30"}, *berlin);
  ASSERT_TRUE(skipped_end);
  EXPECT_EQ(text(schedule::quiet_hours_end(*skipped_end, at("2025-03-29T22:00:00Z"))),
            "2025-03-30T01:00:00Z");

  auto daily = trigger(SchedulePreset::Daily, "America/New_York");
  // The label shows the stored time as written, with no padding, and adds the zone in brackets
  // when it is not UTC.
  daily.time = "7:30";
  EXPECT_EQ(schedule::schedule_label(daily), "Daily at 7:30 (America/New_York)");
  auto hourly = trigger(SchedulePreset::Hourly);
  // A single digit is padded to two places: 5 becomes ":05".
  hourly.minute = 5;
  EXPECT_EQ(schedule::schedule_label(hourly), "Hourly at :05");
  // A stored minute past 99 is shown whole, never cut to its last two digits.
  hourly.minute = 123;
  EXPECT_EQ(schedule::schedule_label(hourly), "Hourly at :123");
  auto once = trigger(SchedulePreset::Once, "Europe/Berlin");
  // The one-time label is written in UTC even though the trigger names Berlin, and the seconds are
  // cut rather than rounded. Without an instant the label is just "Once".
  once.at = at("2025-01-01T10:20:30Z");
  EXPECT_EQ(schedule::schedule_label(once), "Once at 2025-01-01 10:20 UTC");
  EXPECT_EQ(schedule::schedule_label(trigger(SchedulePreset::Once, "Europe/Berlin")), "Once");
  auto weekly = trigger(SchedulePreset::Weekly, "Europe/Berlin");
  // The label keeps the stored order and repeats of the days, unlike the cron pattern, which sorts
  // them and drops duplicates.
  weekly.days = {4, 0, 4};
  EXPECT_EQ(schedule::schedule_label(weekly), "Fri, Mon, Fri at 09:00 (Europe/Berlin)");
  // The label uses the zone text as stored. " UTC" with a leading space is not equal to "UTC", so
  // it is shown, although parsing would trim it.
  auto monthly = trigger(SchedulePreset::Monthly, " UTC");
  EXPECT_EQ(schedule::schedule_label(monthly), "Monthly on day 1 at 09:00 ( UTC)");
  auto weekdays = trigger(SchedulePreset::Weekdays, "");
  weekdays.time = "8:00";
  EXPECT_EQ(schedule::schedule_label(weekdays), "Weekdays at 8:00");
  // A label can be made for a schedule that does not parse: with no cron text only the prefix and
  // its space remain.
  auto custom = trigger(SchedulePreset::Cron);
  EXPECT_EQ(schedule::schedule_label(custom), "Cron ");
  custom.cron = "0 9 * * mon";
  EXPECT_EQ(schedule::schedule_label(custom), "Cron 0 9 * * mon");

  // The spread depends on the id alone, so an automation keeps its offset from one call to the
  // next. Both 0 and 90 are allowed.
  int spread = schedule::spread_seconds("aut_x");
  EXPECT_EQ(spread, schedule::spread_seconds("aut_x"));
  EXPECT_GE(spread, 0);
  EXPECT_LE(spread, 90);
}

TEST(Schedule, SpacingAndNextRun) {
  auto cron = trigger(SchedulePreset::Cron);
  cron.cron = "*/4 * * * *";
  EXPECT_EQ(to_string(validate_schedule(cron, at("2025-01-01T00:00:00Z")).error()),
            "Schedules run at most every 5 minutes");
  // Exactly 5 minutes is the smallest spacing that passes.
  cron.cron = "*/5 * * * *";
  EXPECT_TRUE(validate_schedule(cron, at("2025-01-01T00:00:00Z")));
  // Checked from a time with a fraction, shortly before a month ends: the runs across the turn
  // of the month are still 5 minutes apart.
  EXPECT_TRUE(validate_schedule(cron, at("2025-01-31T23:31:00.500Z")));
  // The pattern compiles, since 31 is a valid day and 2 a valid month. Only the search for an
  // occurrence shows that it never runs, so validation must look for one.
  cron.cron = "0 0 31 2 *";
  EXPECT_EQ(to_string(validate_schedule(cron, at("2025-01-01T00:00:00Z")).error()),
            "This schedule never runs");

  Automation a;
  // The id must be set before the spread is computed below, because next_run_at derives the same
  // spread from it.
  a.id = "aut_x";
  auto early = trigger(SchedulePreset::Daily);
  early.time = "08:30";
  auto later = trigger(SchedulePreset::Daily);
  auto broken = trigger(SchedulePreset::Cron);
  // The earliest run comes last in the list and an unparsable trigger sits in the middle. The
  // result must therefore be chosen by time, not position, and a broken trigger must be passed
  // over without losing the others.
  a.triggers = {later, broken, early};
  AutomationState state;
  auto spread = std::chrono::seconds(schedule::spread_seconds(a.id));
  // From midnight the candidates are 09:00 and 08:30. The earlier one wins, and the spread is
  // added afterwards.
  EXPECT_EQ(schedule::next_run_at(a, state, at("2025-01-01T00:00:00Z")),
            at("2025-01-01T08:30:00Z") + spread);
  // Once lastCheck is set, the search starts there and not at now. The result, 08:30 on 31
  // December, lies before now, so an overdue run stays visible as such and is not moved to the
  // next day.
  state.lastCheck = at("2024-12-31T00:00:00Z");
  EXPECT_EQ(schedule::next_run_at(a, state, at("2025-01-01T00:00:00Z")),
            at("2024-12-31T08:30:00Z") + spread);
  // With no triggers left the override alone gives the run, and it gets the spread as well.
  a.triggers.clear();
  state.nextRunOverride = at("2025-02-01T00:00:00Z");
  EXPECT_EQ(schedule::next_run_at(a, state, at("2025-01-01T00:00:00Z")),
            *state.nextRunOverride + spread);
}

TEST(Filters, MatchesAndNamePatterns) {
  filters::PullRequestFields pr;
  pr.author = "octocat";
  pr.title = "fix-login";
  pr.labels = {"urgent"};
  pr.head = "feature/login";
  auto f = [](std::string field, std::string op, proto::FilterValue v) {
    return proto::Filter{std::move(field), std::move(op), std::move(v)};
  };
  EXPECT_TRUE(filters::matches(f("author", "equals", "Octocat"), pr, std::nullopt));
  // "@me" stands for the login passed as the last argument, compared without regard to case. With
  // no login, as in the next check, it matches nobody.
  EXPECT_TRUE(filters::matches(f("author", "equals", "@me"), pr, "OctoCat"));
  EXPECT_FALSE(filters::matches(f("author", "equals", "@me"), pr, std::nullopt));
  // A list field matches when one of its values is in the filter's list: "urgent" is enough.
  EXPECT_TRUE(filters::matches(
      f("labels", "one_of", std::vector<std::string>{"security", "urgent"}), pr, std::nullopt));
  // The draft field is never set in this test, so this relies on its default of false.
  EXPECT_TRUE(filters::matches(f("draft", "equals", false), pr, std::nullopt));
  EXPECT_TRUE(filters::matches(f("title", "matches", "fix.*"), pr, std::nullopt));
  // A pattern that does not compile counts as no match. It raises no error at this point.
  EXPECT_FALSE(filters::matches(f("title", "matches", "("), pr, std::nullopt));
  // An author pattern is matched against the lower-cased login, the pattern as written.
  pr.author = "OctoCat";
  // Because only the login is lower-cased, a pattern with a capital letter such as "Octo.*" cannot
  // match an author. Titles keep their case, so there "Fix.*" fails against "fix-login".
  EXPECT_TRUE(filters::matches(f("author", "matches", "octo.*"), pr, std::nullopt));
  EXPECT_FALSE(filters::matches(f("author", "matches", "Octo.*"), pr, std::nullopt));
  EXPECT_FALSE(filters::matches(f("title", "matches", "Fix.*"), pr, std::nullopt));
  // Full lower case: a dotted capital I is an i and a combining dot above.
  pr.author = "\u0130ris";
  // The lower-case form is longer than one code point, so a plain "iris" without the combining dot
  // stays a different login.
  EXPECT_TRUE(filters::matches(f("author", "equals", "i\u0307ris"), pr, std::nullopt));
  EXPECT_FALSE(filters::matches(f("author", "equals", "iris"), pr, std::nullopt));
  pr.author = "octocat";
  EXPECT_TRUE(filters::matches(f("head", "starts_with", "feature/"), pr, std::nullopt));
  pr.labels.clear();
  // With no labels the negative test holds and the positive one below fails.
  EXPECT_TRUE(filters::matches(f("labels", "not_one_of", std::vector<std::string>{"wip"}), pr,
                               std::nullopt));
  EXPECT_FALSE(filters::matches(f("labels", "equals", "urgent"), pr, std::nullopt));
  // Only the start of the sentence is compared, since the rest is the pattern engine's own text.
  // rfind with position 0 can match only at the front, so a result of 0 means the prefix is there.
  // The lookahead is refused as unsupported.
  EXPECT_EQ(
      to_string(filters::compile_pattern("(?=x)").error()).rfind("Invalid pattern (?=x): ", 0), 0u);
  EXPECT_EQ(to_string(validate_filter(f("draft", "contains", "true")).error()),
            "Draft compares with equals true or false");
  EXPECT_EQ(to_string(validate_filter(f("labels", "one_of", std::vector<std::string>{})).error()),
            "one_of and not_one_of need at least one value");

  // Branch patterns differ from path globs: "*" also crosses a slash and matches empty text. "?"
  // takes exactly one character, so "rel-?.0" fails on "rel-10.0". Case counts.
  EXPECT_TRUE(filters::glob_match("release/*", "release/a/b"));
  EXPECT_TRUE(filters::glob_match("rel-?.0", "rel-1.0"));
  EXPECT_FALSE(filters::glob_match("rel-?.0", "rel-10.0"));
  EXPECT_TRUE(filters::glob_match("*", ""));
  EXPECT_FALSE(filters::glob_match("Main", "main"));
}

// Gives each test a fresh temporary folder with a project in it. The space beside the project,
// still under root, serves as the outside that links can point to.
class PromptFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root / "project/.rovedizi/automations/reports");
  }
  // Binary mode keeps carriage returns and the byte order mark as given. The stream is a temporary
  // that closes at the end of the statement, so the text is on disk before the next read. The
  // parent folder must already exist, and an existing file is replaced.
  void write(const std::filesystem::path& p, std::string_view body) {
    std::ofstream(p, std::ios::binary) << body;
  }
  util::testing::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it: members are initialised in order of
  // declaration.
  std::filesystem::path root = tmp_.path();
};

TEST_F(PromptFiles, ReadsFrontMatterAndRefusesPathsOutside) {
  auto dir = root / "project/.rovedizi/automations";
  // The byte order mark is skipped before the opening dashes are looked for; otherwise the front
  // matter would be taken as prompt text. The quotes around the description and the blanks around
  // the body are removed.
  write(dir / "weekly.md",
        "\xEF\xBB\xBF---\nname: Weekly report\ndescription: 'Summarise the week'\n---\n\n Body \n");
  write(dir / "plain.md", "just text");
  write(dir / "notes.txt", "ignored");
  // The front matter is never closed, so none of it is read as keys. The whole text becomes the
  // prompt, and the name comes from the file's name without its extension.
  write(dir / "reports/daily.md", "---\nname:\nno close");
  auto weekly = read_prompt_file(root / "project", ".rovedizi/automations/weekly.md");
  ASSERT_TRUE(weekly) << to_string(weekly.error());
  EXPECT_EQ(weekly->name, "Weekly report");
  EXPECT_EQ(weekly->description, "Summarise the week");
  EXPECT_EQ(weekly->prompt, "Body");
  auto daily = read_prompt_file(root / "project", ".rovedizi/automations/reports/daily.md");
  ASSERT_TRUE(daily);
  EXPECT_EQ(daily->name, "daily");
  EXPECT_EQ(daily->prompt, "---\nname:\nno close");
  const std::string outside = "Prompt files live in .rovedizi/automations/ and end in .md";
  // Each path breaks the rule in its own way: climbing out, absolute, wrong extension, climbing
  // from inside the folder, and a file that shares the folder's name as a prefix without lying in
  // it. A plain prefix comparison without the slash would let the last one pass.
  for (std::string bad : {"../x.md", "/abs/x.md", ".rovedizi/automations/x.txt",
                          ".rovedizi/automations/../x.md", ".rovedizi/automations.md"}) {
    auto refused = read_prompt_file(root / "project", bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().which, PromptFileError::Case::Outside) << bad;
    EXPECT_EQ(to_string(refused.error()), outside) << bad;
  }
  EXPECT_EQ(to_string(read_prompt_file(root / "project", ".rovedizi/automations/gone.md").error()),
            ".rovedizi/automations/gone.md is missing");
  // One byte over the 32768 limit. The exact limit is accepted, as the last test of the file
  // checks.
  write(dir / "big.md", std::string(32769, 'x'));
  EXPECT_EQ(to_string(read_prompt_file(root / "project", ".rovedizi/automations/big.md").error()),
            ".rovedizi/automations/big.md is too long");
  // The list is ordered by path and stays at the top level: reports/daily.md can be read by its
  // path but is not listed.
  auto listed = list_prompt_files(root / "project");
  ASSERT_EQ(listed.size(), 2u);  // big.md is skipped, notes.txt ignored
  EXPECT_EQ(listed[0].path, ".rovedizi/automations/plain.md");
  EXPECT_EQ(listed[1].path, ".rovedizi/automations/weekly.md");
}

TEST_F(PromptFiles, AFileThatIsNotUtf8IsRefusedWithTheReadingError) {
  // The byte E9 opens a three-byte sequence in UTF-8, but a space follows, so the text is invalid.
  write(root / "project/.rovedizi/automations/latin1.md", "caf\xE9 report\n");
  auto read = read_prompt_file(root / "project", ".rovedizi/automations/latin1.md");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().which, PromptFileError::Case::Unreadable);
  // The expected sentence is asked from the standard library, because its wording differs between
  // platforms.
  EXPECT_EQ(to_string(read.error()),
            std::make_error_code(std::errc::illegal_byte_sequence).message());
  // One unreadable file is left out of the list and does not make the listing fail.
  EXPECT_TRUE(list_prompt_files(root / "project").empty());
}

TEST_F(PromptFiles, LinksOutOfTheFolderAreRefused) {
  write(root / "secret.txt", "private");
  // The link's own path passes the folder and extension rules. The refusal must come from where
  // the link leads, so links have to be resolved before the check.
  std::filesystem::create_symlink(root / "secret.txt",
                                  root / "project/.rovedizi/automations/leak.md");
  EXPECT_EQ(to_string(read_prompt_file(root / "project", ".rovedizi/automations/leak.md").error()),
            "Prompt files live in .rovedizi/automations/ and end in .md");
  std::filesystem::create_directories(root / "elsewhere");
  write(root / "elsewhere/x.md", "private");
  // Here the file itself is ordinary and a folder on the way is the link, so resolving only the
  // last part of the path would not be enough.
  std::filesystem::create_directory_symlink(root / "elsewhere",
                                            root / "project/.rovedizi/automations/linked");
  EXPECT_EQ(
      to_string(read_prompt_file(root / "project", ".rovedizi/automations/linked/x.md").error()),
      "Prompt files live in .rovedizi/automations/ and end in .md");
  EXPECT_TRUE(list_prompt_files(root / "project").empty());
}

TEST_F(PromptFiles, FrontMatterLinesAndTheFileSizeLimit) {
  struct Case {
    // Names the rule under test, and is printed on failure because the file is the same for each
    // case.
    const char* what;
    std::string text;
    std::string name;
    std::optional<std::string> description;
    std::string prompt;
  };
  // In the case of the last non-empty value, A is replaced by B, and '' strips to nothing and so
  // leaves B in place. In the quotes case both the outer and the inner pair go, while the
  // apostrophe inside stays, giving it's. Where no name is set, "f" comes from the file's name.
  const std::vector<Case> cases = {
      {"carriage returns", "---\r\nname: \"Daily\"\r\ndescription: 'x'\r\n---\r\nBody\r\n", "Daily",
       "x", "Body"},
      {"text after the closing dashes", "---\nname: A\n---more\ntext", "A", std::nullopt,
       "more\ntext"},
      {"the last non-empty value", "---\nname: A\nname: B\nname:  ''\n---\nx", "B", std::nullopt,
       "x"},
      {"keys are case-sensitive", "---\nName: A\nDescription: d\nno colon\n---\nx", "f",
       std::nullopt, "x"},
      {"every quote at both ends", "---\ndescription: \"'it's'\"\n---\nx", "f", "it's", "x"},
      {"a value keeps its inner colons", "---\nname: a: b\n---\nx", "a: b", std::nullopt, "x"},
      {"no line feed after the opening", "--- \nname: A\n---\nx", "f", std::nullopt,
       "--- \nname: A\n---\nx"},
  };
  const auto file = root / "project/.rovedizi/automations/f.md";
  for (const auto& c : cases) {
    // Overwrites the previous case's text, so the cases do not affect each other.
    write(file, c.text);
    auto read = read_prompt_file(root / "project", ".rovedizi/automations/f.md");
    ASSERT_TRUE(read) << c.what << ": " << to_string(read.error());
    EXPECT_EQ(read->name, c.name) << c.what;
    EXPECT_EQ(read->description, c.description) << c.what;
    EXPECT_EQ(read->prompt, c.prompt) << c.what;
  }
  write(file, std::string(32768, 'x'));
  auto largest = read_prompt_file(root / "project", ".rovedizi/automations/f.md");
  ASSERT_TRUE(largest) << to_string(largest.error());
  // The full size comes back, so text at the limit is neither refused nor cut.
  EXPECT_EQ(largest->prompt.size(), 32768u);
}

}  // namespace
}  // namespace rovedizi::automations

#pragma once

// Schedules and quiet hours: a schedule trigger turned into a cron pattern in an IANA time zone,
// its next occurrence across clock changes, the automation's zone, the quiet-hours window, the
// schedule's label, the per-automation spread and the next run time shown in the view. Pure and
// thread-safe (the time-zone database is loaded once, on first use).

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/automations/automation.h"
#include "engine/automations/cron.h"
#include "engine/automations/defs_file.h"
#include "proto/automation_labels.h"

namespace date {
class time_zone;
}

namespace rovedizi::automations::schedule {

using Zone = const date::time_zone*;

// Why a schedule, a time zone or quiet hours do not parse. The names a case keeps are in
// `detail`: the zone's name or the schedule's cron pattern (whose compile error is in `cron`);
// a time that does not read keeps the time reader's error in `time`.
struct ScheduleError {
  enum class Case {
    UnknownZone,
    OnceNeedsTime,
    MinuteOutOfRange,
    Time,
    NoWeekday,
    DayOutOfRange,
    CronMissing,
    CronFieldCount,
    InvalidCron,
    QuietSameTime,
  };
  Case which = Case::UnknownZone;
  std::string detail;
  std::optional<cron::CronError> cron;
  std::optional<proto::TimeOfDayError> time;  // Time

  static ScheduleError of(Case which, std::string detail = {}) {
    return {which, std::move(detail), std::nullopt, std::nullopt};
  }
  static ScheduleError invalid_cron(std::string pattern, cron::CronError error) {
    return {Case::InvalidCron, std::move(pattern), std::move(error), std::nullopt};
  }
  static ScheduleError bad_time(proto::TimeOfDayError error) {
    return {Case::Time, {}, std::nullopt, std::move(error)};
  }
};

// "<name> is not an IANA time zone", "A one-time schedule needs a time", "The minute must be
// between 0 and 59", the time reader's sentence, "Pick at least one day for a weekly schedule",
// "The day of the month must be between 1 and 31", "A custom schedule needs a cron expression",
// "A cron expression has 5 fields: minute hour day month weekday", "Invalid schedule <pattern>:
// <cron error>", "Quiet hours start and end at the same time".
std::string to_string(const ScheduleError& error);

// Blank gives UTC; otherwise an exact IANA name, else UnknownZone.
std::expected<Zone, ScheduleError> parse_time_zone(std::string_view text);
Zone utc_zone();

struct ParsedSchedule {
  std::optional<cron::Pattern> pattern;  // every preset but once
  std::optional<Instant> at;             // once
  Zone zone = nullptr;
};

std::expected<ParsedSchedule, ScheduleError> parse_schedule(const ScheduleTrigger& trigger);
// The first occurrence strictly after `after`, or none.
std::optional<Instant> next_after(const ParsedSchedule& schedule, Instant after);
// The zone of the first schedule trigger whose tz parses, else UTC.
Zone trigger_time_zone(const std::vector<Trigger>& triggers);

struct QuietWindow {
  int start = 0;  // seconds of the day
  int end = 0;
  Zone zone = nullptr;
};
std::expected<QuietWindow, ScheduleError> parse_quiet_hours(const QuietHours& hours, Zone zone);
bool in_quiet_hours(const QuietWindow& window, Instant at);
// `at` itself outside the window, else the instant the current window ends.
Instant quiet_hours_end(const QuietWindow& window, Instant at);

std::string schedule_label(const ScheduleTrigger& trigger);

// The instant as local time in the zone, with a date::format pattern ("%H:%M"), whole minutes.
std::string format_in_zone(Instant at, Zone zone, const char* pattern);

// 0 to 90 seconds, from the SHA-256 of the id.
int spread_seconds(std::string_view automation_id);

// The next scheduled run: the earliest of the override and each parsable schedule's next time
// after lastCheck (or now), plus the spread.
std::optional<Instant> next_run_at(const Automation& automation, const AutomationState& state,
                                   Instant now);

}  // namespace rovedizi::automations::schedule

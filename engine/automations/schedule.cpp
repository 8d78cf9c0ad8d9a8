#include "engine/automations/schedule.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include <date/tz.h>

#include "util/utf8.h"

namespace rovedizi::automations::schedule {

namespace {

using namespace std::chrono_literals;
using Fail = std::unexpected<ScheduleError>;
using Case = ScheduleError::Case;

constexpr int kYearLimit = 5000;
// Days searched before giving up; long enough for a leap day that must also be a given weekday.
constexpr int kDayLimit = 366 * 60;

std::string two_digits(unsigned n) {
  char text[16];
  std::snprintf(text, sizeof text, "%02u", n);
  return text;
}

std::expected<std::string, ScheduleError> time_fields(const ScheduleTrigger& t) {
  auto parsed = proto::parse_hh_mm(t.time.value_or("09:00"));
  if (!parsed) return Fail(ScheduleError::bad_time(std::move(parsed.error())));
  return std::to_string(parsed->minute) + " " + std::to_string(parsed->hour);
}

// The instant of a local time in the zone: the earlier one when it exists twice, none when the
// clocks skip it.
std::optional<date::sys_seconds> resolve(Zone zone, date::local_seconds local) {
  auto info = zone->get_info(local);
  if (info.result == date::local_info::nonexistent) return std::nullopt;
  return date::sys_seconds{local.time_since_epoch() - info.first.offset};
}

date::year_month_day local_date(date::local_seconds local) {
  return date::year_month_day{date::floor<date::days>(local)};
}

bool matches_date(const cron::Pattern& p, date::local_seconds local) {
  auto ymd = local_date(local);
  return cron::date_matches(p, static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                            static_cast<unsigned>(ymd.day()));
}

}  // namespace

std::string to_string(const ScheduleError& error) {
  switch (error.which) {
    case Case::UnknownZone:
      return error.detail + " is not an IANA time zone";
    case Case::OnceNeedsTime:
      return "A one-time schedule needs a time";
    case Case::MinuteOutOfRange:
      return "The minute must be between 0 and 59";
    case Case::Time:
      return proto::to_string(error.time.value_or(proto::TimeOfDayError{}));
    case Case::NoWeekday:
      return "Pick at least one day for a weekly schedule";
    case Case::DayOutOfRange:
      return "The day of the month must be between 1 and 31";
    case Case::CronMissing:
      return "A custom schedule needs a cron expression";
    case Case::CronFieldCount:
      return "A cron expression has 5 fields: minute hour day month weekday";
    case Case::InvalidCron:
      return "Invalid schedule " + error.detail + ": " +
             (error.cron ? cron::to_string(*error.cron) : std::string());
    case Case::QuietSameTime:
      return "Quiet hours start and end at the same time";
  }
  return error.detail;
}

Zone utc_zone() {
  static Zone zone = date::locate_zone("UTC");
  return zone;
}

std::expected<Zone, ScheduleError> parse_time_zone(std::string_view text) {
  std::string_view name = util::trim(text);
  if (name.empty()) return utc_zone();
  // The system's zone folder links the machine's own zone under this name; it names no zone.
  if (name == "localtime") return Fail(ScheduleError::of(Case::UnknownZone, std::string(name)));
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return Fail(ScheduleError::of(Case::UnknownZone, std::string(name)));
  }
}

std::expected<ParsedSchedule, ScheduleError> parse_schedule(const ScheduleTrigger& t) {
  ParsedSchedule parsed;
  auto zone = parse_time_zone(t.tz);
  if (!zone) return Fail(zone.error());
  parsed.zone = *zone;
  std::string pattern;
  switch (t.preset) {
    case SchedulePreset::Once:
      if (!t.at) return Fail(ScheduleError::of(Case::OnceNeedsTime));
      parsed.at = t.at;
      return parsed;
    case SchedulePreset::Hourly: {
      unsigned minute = t.minute.value_or(0);
      if (minute >= 60) return Fail(ScheduleError::of(Case::MinuteOutOfRange));
      pattern = std::to_string(minute) + " * * * *";
      break;
    }
    case SchedulePreset::Daily:
    case SchedulePreset::Weekdays:
    case SchedulePreset::Weekly:
    case SchedulePreset::Monthly: {
      auto fields = time_fields(t);
      if (!fields) return Fail(fields.error());
      pattern = *fields;
      if (t.preset == SchedulePreset::Daily) pattern += " * * *";
      if (t.preset == SchedulePreset::Weekdays) pattern += " * * 1-5";
      if (t.preset == SchedulePreset::Weekly) {
        if (t.days.empty()) return Fail(ScheduleError::of(Case::NoWeekday));
        std::vector<int> numbers;
        for (int d : t.days) numbers.push_back((d + 1) % 7);
        std::sort(numbers.begin(), numbers.end());
        numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
        std::string list;
        for (int n : numbers) list += (list.empty() ? "" : ",") + std::to_string(n);
        pattern += " * * " + list;
      }
      if (t.preset == SchedulePreset::Monthly) {
        unsigned day = t.dayOfMonth.value_or(1);
        if (day < 1 || day > 31) return Fail(ScheduleError::of(Case::DayOutOfRange));
        pattern += " " + std::to_string(day) + " * *";
      }
      break;
    }
    case SchedulePreset::Cron: {
      std::string_view text = t.cron ? util::trim(*t.cron) : std::string_view{};
      if (text.empty()) return Fail(ScheduleError::of(Case::CronMissing));
      if (cron::fields_of(text).size() != 5) return Fail(ScheduleError::of(Case::CronFieldCount));
      pattern = std::string(text);
      break;
    }
  }
  auto compiled = cron::compile(pattern);
  if (!compiled) return Fail(ScheduleError::invalid_cron(pattern, std::move(compiled.error())));
  parsed.pattern = std::move(*compiled);
  return parsed;
}

std::optional<Instant> next_after(const ParsedSchedule& schedule, Instant after) {
  if (!schedule.pattern) {
    if (schedule.at && *schedule.at > after) return schedule.at;
    return std::nullopt;
  }
  const auto& p = *schedule.pattern;
  const Zone zone = schedule.zone ? schedule.zone : utc_zone();
  const auto whole = date::floor<std::chrono::seconds>(after);
  const auto fraction = after - whole;
  const date::local_seconds start =
      date::local_seconds{zone->to_local(whole).time_since_epoch()} + 1s;
  const auto first_minute = date::ceil<std::chrono::minutes>(start);
  const auto start_date = local_date(start);
  date::local_days day = date::floor<date::days>(first_minute);
  const int start_minute = static_cast<int>((first_minute - day) / 1min);

  auto found = [&](date::local_seconds local, date::sys_seconds at) -> Instant {
    auto ymd = local_date(local);
    bool same_month = ymd.year() == start_date.year() && ymd.month() == start_date.month();
    return same_month ? Instant(at) + fraction : Instant(at);
  };

  for (int i = 0; i < kDayLimit; ++i, day += date::days{1}) {
    date::year_month_day ymd{day};
    if (static_cast<int>(ymd.year()) > kYearLimit) return std::nullopt;
    if (!cron::date_matches(p, static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                            static_cast<unsigned>(ymd.day())))
      continue;
    for (int h = 0; h < 24; ++h) {
      if (!p.hours.test(static_cast<std::size_t>(h))) continue;
      for (int m = 0; m < 60; ++m) {
        if (!p.minutes.test(static_cast<std::size_t>(m))) continue;
        if (i == 0 && h * 60 + m < start_minute) continue;
        const date::local_seconds local = day + std::chrono::hours(h) + std::chrono::minutes(m);
        if (auto at = resolve(zone, local)) {
          // A time the clocks repeat resolves to its first instant, which lies before `after`
          // when `after` falls in the repeat: the repeated hour does not run twice.
          const Instant next = found(local, *at);
          if (next > after) return next;
          continue;
        }
        if (!p.fixed_time) continue;
        // A fixed time the clocks skip runs at the first time that exists after the gap.
        for (int step = 1; step <= 7201; ++step) {
          const auto later = local + std::chrono::seconds(step);
          auto at = resolve(zone, later);
          if (!at) continue;
          if (matches_date(p, later)) return found(later, *at);
          break;
        }
      }
    }
  }
  return std::nullopt;
}

Zone trigger_time_zone(const std::vector<Trigger>& triggers) {
  for (const auto& t : triggers) {
    const auto* s = std::get_if<ScheduleTrigger>(&t);
    if (!s) continue;
    if (auto zone = parse_time_zone(s->tz)) return *zone;
  }
  return utc_zone();
}

std::expected<QuietWindow, ScheduleError> parse_quiet_hours(const QuietHours& hours, Zone zone) {
  auto start = proto::parse_hh_mm(hours.start);
  if (!start) return Fail(ScheduleError::bad_time(std::move(start.error())));
  auto end = proto::parse_hh_mm(hours.end);
  if (!end) return Fail(ScheduleError::bad_time(std::move(end.error())));
  if (*start == *end) return Fail(ScheduleError::of(Case::QuietSameTime));
  return QuietWindow{start->hour * 3600 + start->minute * 60, end->hour * 3600 + end->minute * 60,
                     zone ? zone : utc_zone()};
}

namespace {

double local_second_of_day(const QuietWindow& w, Instant at) {
  auto local = w.zone->to_local(at);
  auto day = date::floor<date::days>(local);
  return std::chrono::duration<double>(local - day).count();
}

}  // namespace

bool in_quiet_hours(const QuietWindow& w, Instant at) {
  const double t = local_second_of_day(w, at);
  if (w.start < w.end) return t >= w.start && t < w.end;
  return t >= w.start || t < w.end;
}

Instant quiet_hours_end(const QuietWindow& w, Instant at) {
  if (!in_quiet_hours(w, at)) return at;
  const double t = local_second_of_day(w, at);
  auto day = date::floor<date::days>(w.zone->to_local(date::floor<std::chrono::seconds>(at)));
  if (t >= w.end) day += date::days{1};
  const date::local_seconds end = day + std::chrono::seconds(w.end);
  for (int k = 0; k <= 120; ++k) {
    if (auto found = resolve(w.zone, end + std::chrono::minutes(k))) return Instant(*found);
  }
  return at + 3600s;
}

std::string format_in_zone(Instant at, Zone zone, const char* pattern) {
  auto minutes = date::floor<std::chrono::minutes>(at);
  return date::format(pattern, date::zoned_time(zone ? zone : utc_zone(), minutes));
}

std::string schedule_label(const ScheduleTrigger& t) {
  static constexpr std::array<std::string_view, 7> names = {"Mon", "Tue", "Wed", "Thu",
                                                            "Fri", "Sat", "Sun"};
  const std::string time = t.time.value_or("09:00");
  std::string label;
  switch (t.preset) {
    case SchedulePreset::Once: {
      if (!t.at) return "Once";
      auto minutes = date::floor<std::chrono::minutes>(*t.at);
      return "Once at " + date::format("%Y-%m-%d %H:%M UTC", minutes);
    }
    case SchedulePreset::Hourly:
      label = "Hourly at :" + two_digits(t.minute.value_or(0));
      break;
    case SchedulePreset::Daily:
      label = "Daily at " + time;
      break;
    case SchedulePreset::Weekdays:
      label = "Weekdays at " + time;
      break;
    case SchedulePreset::Weekly: {
      for (std::size_t i = 0; i < t.days.size(); ++i) {
        if (i > 0) label += ", ";
        label += names[static_cast<std::size_t>(t.days[i])];
      }
      label += " at " + time;
      break;
    }
    case SchedulePreset::Monthly:
      label = "Monthly on day " + std::to_string(t.dayOfMonth.value_or(1)) + " at " + time;
      break;
    case SchedulePreset::Cron:
      label = "Cron " + t.cron.value_or("");
      break;
  }
  if (!t.tz.empty() && t.tz != "UTC") label += " (" + t.tz + ")";
  return label;
}

int spread_seconds(std::string_view automation_id) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(automation_id.data()), automation_id.size(),
         digest);
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | digest[i];
  return static_cast<int>(n % 91);
}

std::optional<Instant> next_run_at(const Automation& automation, const AutomationState& state,
                                   Instant now) {
  const Instant after = state.lastCheck.value_or(now);
  std::optional<Instant> best = state.nextRunOverride;
  for (const auto& t : automation.triggers) {
    const auto* s = std::get_if<ScheduleTrigger>(&t);
    if (!s) continue;
    auto parsed = parse_schedule(*s);
    if (!parsed) continue;
    auto next = next_after(*parsed, after);
    if (next && (!best || *next < *best)) best = next;
  }
  if (!best) return std::nullopt;
  return *best + std::chrono::seconds(spread_seconds(automation.id));
}

}  // namespace rovedizi::automations::schedule

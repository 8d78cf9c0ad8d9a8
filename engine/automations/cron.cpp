/*
 * Compiles a five-field cron expression into sets of allowed values and tests calendar dates
 * against the result. compile turns names into numbers, splits and checks the text, then has
 * parse_field fill one Pattern field by field, stopping at the first error. Forms whose day
 * depends on the month, such as the last day or the second Friday, cannot be fixed as bits, so
 * they are stored as rules that date_matches works out for a given month. That check covers the
 * date alone; the minute and hour sets are left to the caller.
 */
#include "engine/automations/cron.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <optional>

#include "util/ascii.h"
#include "util/utf8.h"

namespace rovedizi::automations::cron {

namespace {

using Fail = std::unexpected<CronError>;
using C = CronError::Component;

CronError component(C which) {
  return CronError::of(which);
}

// The search resumes behind the inserted text, so a replacement is not itself replaced again. The
// searched text must not be empty, as it would match at every position and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The whole text must be one decimal number that fits an int: "", "5x" and "+5" give nothing. A
// minus sign is accepted, so callers have to check the range themselves.
std::optional<int> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Empty parts are kept, so "1,,2" gives three parts and an empty text gives one. The views point
// into the given text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? text.npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

enum class Field { Minute, Hour, Day, Month, Weekday };

struct Bounds {
  int low;
  int high;
};

// Both ends are included. Weekdays reach to 7 because Sunday may be written as 0 or 7.
Bounds bounds_of(Field f) {
  switch (f) {
    case Field::Minute:
      return {0, 59};
    case Field::Hour:
      return {0, 23};
    case Field::Day:
      return {1, 31};
    case Field::Month:
      return {1, 12};
    case Field::Weekday:
      return {0, 7};
  }
  return {0, 0};
}

// Sets values low..high by step into `set` (indexes are values; 7 folds onto 0 for weekdays).
template <std::size_t N>
void mark(std::bitset<N>& set, int low, int high, int step, Field f) {
  // The counter is wider than int because the step may be as large as an int allows, and adding
  // that to a minute would overflow an int before the loop could end.
  for (long long v = low; v <= high; v += step) {
    auto index = (f == Field::Weekday && v == 7) ? 0 : v;
    set.set(static_cast<std::size_t>(index));
  }
}

// Each comma-separated item either sets bits or adds a rule to the pattern. The order of the
// checks matters: the special forms are taken out before the general code for steps, ranges and
// numbers sees them. The set must have a bit for the field's largest value.
template <std::size_t N>
std::expected<void, CronError> parse_field(std::string_view text, Field f, std::bitset<N>& set,
                                           Pattern& pattern) {
  const Bounds b = bounds_of(f);
  auto bounded = [&](std::string_view t) -> std::expected<int, CronError> {
    auto n = number(t);
    if (!n) return Fail(component(C::InvalidNumber));
    if (*n < b.low || *n > b.high) return Fail(component(C::NumberOutOfBounds));
    return *n;
  };
  for (std::string_view item : split(text, ',')) {
    if (item.empty()) return Fail(component(C::InvalidNumber));
    if (f == Field::Day && item == "L") {
      pattern.last_day = true;
      continue;
    }
    // "15W" means the weekday nearest the 15th. A lone "W" fails the size check, falls through and
    // ends as an invalid number.
    if (f == Field::Day && item.size() > 1 && item.back() == 'W') {
      auto n = number(item.substr(0, item.size() - 1));
      if (!n) return Fail(component(C::InvalidClosestWeekday));
      if (*n < 1 || *n > 31) return Fail(component(C::ClosestWeekdayOutOfBounds));
      pattern.nearest_weekdays.push_back(*n);
      continue;
    }
    if (item.find('#') != std::string_view::npos) {
      if (f != Field::Weekday) return Fail(component(C::NthNotAllowed));
      auto parts = split(item, '#');
      if (parts.size() != 2) return Fail(component(C::InvalidNth));
      auto day = bounded(parts[0]);
      if (!day) return Fail(day.error());
      auto n = number(parts[1]);
      if (!n) return Fail(component(C::InvalidNth));
      if (*n < 1 || *n > 5) return Fail(component(C::NthOutOfBounds));
      // Taking the day modulo 7 folds Sunday written as 7 onto 0, the number date_matches compares
      // with. "5#2" is stored as the pair 5 and 2, the second Friday.
      pattern.nth_weekdays.emplace_back(*day % 7, *n);
      continue;
    }
    // "5L" stands for the last Friday. The size check leaves a lone "L" to the refusal below.
    if (item.size() > 1 && item.back() == 'L') {
      if (f != Field::Weekday) return Fail(component(C::LNotAllowed));
      auto day = bounded(item.substr(0, item.size() - 1));
      if (!day) return Fail(day.error());
      pattern.last_weekdays.set(static_cast<std::size_t>(*day % 7));
      continue;
    }
    if (item.find('L') != std::string_view::npos) return Fail(component(C::LNotAllowed));
    int step = 1;
    std::string_view range = item;
    bool stepped = false;
    if (auto slash = item.find('/'); slash != std::string_view::npos) {
      if (item.find('/', slash + 1) != std::string_view::npos)
        return Fail(component(C::InvalidSteppedRange));
      stepped = true;
      range = item.substr(0, slash);
      auto s = number(item.substr(slash + 1));
      // A negative step is an invalid one, and zero is reported separately; with zero the loop in
      // mark would never advance.
      if (!s || *s < 0) return Fail(component(C::InvalidStep));
      if (*s == 0) return Fail(component(C::StepZero));
      step = *s;
    }
    int low = b.low;
    int high = b.high;
    if (range == "*") {
      // Sunday is already covered by 0, so a star stops at Saturday.
      if (f == Field::Weekday) high = 6;
    } else if (auto dash = range.find('-'); dash != std::string_view::npos) {
      if (range.find('-', dash + 1) != std::string_view::npos)
        return Fail(component(stepped ? C::InvalidRangeInStepping : C::InvalidRange));
      auto from = number(range.substr(0, dash));
      if (!from) return Fail(component(stepped ? C::InvalidRangeInStepping : C::InvalidRangeStart));
      auto to = number(range.substr(dash + 1));
      if (!to) return Fail(component(stepped ? C::InvalidRangeInStepping : C::InvalidRangeEnd));
      // Ranges do not wrap around: "22-2" is refused because its start lies above its end.
      if (*from < b.low || *to > b.high || *from > *to)
        return Fail(component(stepped ? C::RangeOutOfBoundsInStepping : C::RangeOutOfBounds));
      low = *from;
      high = *to;
    } else {
      // A stepped number runs from itself to the field's largest value.
      if (auto start = number(range); stepped && start && *start > b.high)
        return Fail(component(C::ExceededMaxAfterStepping));
      auto single = bounded(range);
      if (!single) return Fail(single.error());
      low = *single;
      // A plain 10 marks just itself, so the upper end is pulled down. With a step it stays at the
      // field's maximum: "10/20" in the minutes marks 10, 30 and 50.
      if (!stepped) high = *single;
    }
    mark(set, low, high, step, f);
  }
  return {};
}

bool single_number(std::string_view text) {
  return number(text).has_value();
}

unsigned last_day_of(int year, unsigned month) {
  using namespace std::chrono;
  return static_cast<unsigned>(
      year_month_day_last(std::chrono::year(year), month_day_last(std::chrono::month(month)))
          .day());
}

// Gives 0 for Sunday to 6 for Saturday, matching the weekday bits. The date must exist, so callers
// compare the day with the month's length first.
unsigned weekday_of(int year, unsigned month, unsigned day) {
  using namespace std::chrono;
  return std::chrono::weekday(
             sys_days(std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day)))
      .c_encoding();
}

}  // namespace

std::string to_string(CronError::Component component) {
  using enum CronError::Component;
  switch (component) {
    case InvalidNumber:
      return "Invalid number.";
    case NumberOutOfBounds:
      return "Number out of bounds.";
    case InvalidClosestWeekday:
      return "Invalid day for closest weekday.";
    case ClosestWeekdayOutOfBounds:
      return "Day for closest weekday out of bounds.";
    case NthNotAllowed:
      return "Nth specifier # not allowed in the current field.";
    case InvalidNth:
      return "Invalid nth specifier.";
    case NthOutOfBounds:
      return "Nth specifier out of bounds.";
    case LNotAllowed:
      return "L not allowed in the current field.";
    case InvalidSteppedRange:
      return "Invalid stepped range syntax.";
    case InvalidStep:
      return "Invalid step.";
    case StepZero:
      return "Step cannot be zero.";
    case InvalidRangeInStepping:
      return "Invalid range syntax in stepping.";
    case InvalidRange:
      return "Invalid range syntax.";
    case InvalidRangeStart:
      return "Invalid start of range.";
    case InvalidRangeEnd:
      return "Invalid end of range.";
    case RangeOutOfBoundsInStepping:
      return "Range is out of bounds in stepping.";
    case RangeOutOfBounds:
      return "Range out of bounds.";
    case ExceededMaxAfterStepping:
      return "Value exceeded max after stepping.";
  }
  return "Invalid number.";
}

std::string to_string(const CronError& error) {
  switch (error.which) {
    case CronError::Case::FieldCount:
      return "Invalid pattern: Pattern must consist of five fields, found " +
             std::to_string(error.found) + ".";
    case CronError::Case::IllegalCharacter:
      return "Pattern contains illegal characters: CronPattern contains illegal character '" +
             error.character + "' in part '" + error.part + "'";
    case CronError::Case::Component:
      break;
  }
  return "Component error: " + to_string(error.component);
}

std::vector<std::string> fields_of(std::string_view text) {
  std::vector<std::string> fields;
  std::string current;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t space = util::whitespace_length(text, i); space > 0) {
      if (!current.empty()) fields.push_back(std::move(current));
      // A moved-from string has no guaranteed content, so it is emptied before the next field is
      // collected. Runs of white space add no empty fields, since only a non-empty one is pushed.
      current.clear();
      i += space;
    } else {
      current += text[i++];
    }
  }
  if (!current.empty()) fields.push_back(std::move(current));
  return fields;
}

std::expected<Pattern, CronError> compile(std::string_view text) {
  Pattern pattern;
  pattern.text = std::string(text);
  std::string upper = util::ascii_upper(text);
  // This must come before the day names are replaced. "FRI-SUN" has to become "5-7"; with Sunday
  // as 0 it would be "5-0" and be refused as a backward range.
  replace_all(upper, "-SUN", "-7");
  constexpr std::array<std::string_view, 7> days = {"SUN", "MON", "TUE", "WED",
                                                    "THU", "FRI", "SAT"};
  for (std::size_t i = 0; i < days.size(); ++i) replace_all(upper, days[i], std::to_string(i));
  constexpr std::array<std::string_view, 12> months = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                       "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  for (std::size_t i = 0; i < months.size(); ++i)
    replace_all(upper, months[i], std::to_string(i + 1));

  std::vector<std::string> fields = fields_of(upper);
  // The code below indexes the fields directly, so any other count has to end here.
  if (fields.size() != 5) return Fail(CronError::field_count(fields.size()));
  // "?" stands for "*" wherever it appears in the two day fields.
  for (std::size_t i : {std::size_t{2}, std::size_t{4}})
    std::replace(fields[i].begin(), fields[i].end(), '?', '*');
  // A leading plus asks for both day fields to match. It is removed before the character check,
  // which does not allow it.
  if (fields[4].starts_with('+')) {
    pattern.both_days = true;
    fields[4].erase(0, 1);
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    for (std::size_t j = 0; j < fields[i].size(); ++j) {
      const char c = fields[i][j];
      bool ok = c == '*' || c == '/' || c == ',' || c == '-' || util::is_ascii_digit(c);
      if (i == 2) ok = ok || c == 'L' || c == 'W' || c == '?';
      if (i == 4) ok = ok || c == '#' || c == 'L' || c == '?';
      if (!ok) {
        // Takes the whole UTF-8 character rather than one byte, so the message stays readable. The
        // position is the start of a character because every byte before it passed as ASCII.
        std::string character(util::first_chars(std::string_view(fields[i]).substr(j), 1));
        return Fail(CronError::illegal_character(std::move(character), fields[i]));
      }
    }
  }
  pattern.days_star = fields[2] == "*";
  pattern.weekdays_star = fields[4] == "*";
  pattern.fixed_time = single_number(fields[0]) && single_number(fields[1]);
  if (auto r = parse_field(fields[0], Field::Minute, pattern.minutes, pattern); !r)
    return Fail(r.error());
  if (auto r = parse_field(fields[1], Field::Hour, pattern.hours, pattern); !r)
    return Fail(r.error());
  if (auto r = parse_field(fields[2], Field::Day, pattern.days, pattern); !r)
    return Fail(r.error());
  if (auto r = parse_field(fields[3], Field::Month, pattern.months, pattern); !r)
    return Fail(r.error());
  if (auto r = parse_field(fields[4], Field::Weekday, pattern.weekdays, pattern); !r)
    return Fail(r.error());
  return pattern;
}

// Month and day count from 1. A day beyond the month's end is answered with false before any
// weekday is worked out for it.
bool date_matches(const Pattern& p, int year, unsigned month, unsigned day) {
  if (!p.months.test(month)) return false;
  const unsigned last = last_day_of(year, month);
  if (day > last) return false;
  auto day_field = [&] {
    if (p.days.test(day)) return true;
    if (p.last_day && day == last) return true;
    for (int n : p.nearest_weekdays) {
      // "31W" has no day at all in a month of 30; it does not slide back to the 30th.
      if (static_cast<unsigned>(n) > last) continue;
      unsigned target = static_cast<unsigned>(n);
      unsigned wd = weekday_of(year, month, target);
      // The nearest weekday never leaves the month. Saturday moves back to Friday, but Saturday
      // the 1st goes on to Monday the 3rd; Sunday moves on to Monday, but Sunday the 30th of a
      // 30-day month goes back to Friday the 28th.
      if (wd == 6) target = target > 1 ? target - 1 : target + 2;
      if (wd == 0) target = target < last ? target + 1 : target - 2;
      if (target == day) return true;
    }
    return false;
  };
  auto weekday_field = [&] {
    const unsigned wd = weekday_of(year, month, day);
    if (p.weekdays.test(wd)) return true;
    for (auto [w, n] : p.nth_weekdays) {
      // Days 1 to 7 hold the first of each weekday, 8 to 14 the second and so on: the 10th gives 9
      // / 7 + 1 = 2.
      if (static_cast<unsigned>(w) == wd && (day - 1) / 7 + 1 == static_cast<unsigned>(n))
        return true;
    }
    // A weekday is the last of its kind when a week later falls outside the month, which in a
    // month of 30 days means the 24th to the 30th.
    return p.last_weekdays.test(wd) && day + 7 > last;
  };
  // A bare star in one day field leaves the decision to the other. Without these checks the star's
  // full set would make the final "or" true for every day.
  if (p.days_star && p.weekdays_star) return true;
  if (p.weekdays_star) return day_field();
  if (p.days_star) return weekday_field();
  if (p.both_days) return day_field() && weekday_field();
  // With both fields restricted, either one is enough: 13 and Friday match every 13th and every
  // Friday. The plus form above narrows that to a Friday the 13th.
  return day_field() || weekday_field();
}

}  // namespace rovedizi::automations::cron

#pragma once

// Five-field cron patterns (minute hour day-of-month month day-of-week) compiled into value
// sets, with names (MON, JAN), steps, ranges, "L", "nW", "w#n", "wL", "?" and the "+" prefix on
// the day of week that makes both day fields required. Every match falls on second 0 and any
// year matches. Pure and thread-safe.

#include <bitset>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace rovedizi::automations::cron {

struct Pattern {
  std::string text;  // as given, before normalisation
  std::bitset<60> minutes;
  std::bitset<24> hours;
  std::bitset<32> days;  // 1..31
  bool last_day = false;
  std::vector<int> nearest_weekdays;              // "nW" days
  std::bitset<13> months;                         // 1..12
  std::bitset<7> weekdays;                        // 0 = Sunday
  std::vector<std::pair<int, int>> nth_weekdays;  // (weekday, n)
  std::bitset<7> last_weekdays;
  bool days_star = false;
  bool weekdays_star = false;
  bool both_days = false;
  // One minute value and one hour value, each written as a single number.
  bool fixed_time = false;
};

// Why a pattern does not compile: not five fields, a character no field takes, or a field's
// component (a number, range, step or specifier) it refuses.
struct CronError {
  enum class Case { FieldCount, IllegalCharacter, Component };
  enum class Component {
    InvalidNumber,
    NumberOutOfBounds,
    InvalidClosestWeekday,
    ClosestWeekdayOutOfBounds,
    NthNotAllowed,
    InvalidNth,
    NthOutOfBounds,
    LNotAllowed,
    InvalidSteppedRange,
    InvalidStep,
    StepZero,
    InvalidRangeInStepping,
    InvalidRange,
    InvalidRangeStart,
    InvalidRangeEnd,
    RangeOutOfBoundsInStepping,
    RangeOutOfBounds,
    ExceededMaxAfterStepping,
  };
  Case which;
  Component component = Component::InvalidNumber;  // Component
  std::size_t found = 0;                           // FieldCount: the fields given
  std::string character;                           // IllegalCharacter, in `part`
  std::string part;

  static CronError of(Component component) { return {Case::Component, component, 0, {}, {}}; }
  static CronError field_count(std::size_t found) {
    return {Case::FieldCount, Component::InvalidNumber, found, {}, {}};
  }
  static CronError illegal_character(std::string character, std::string part) {
    return {Case::IllegalCharacter, Component::InvalidNumber, 0, std::move(character),
            std::move(part)};
  }
};

// "Invalid pattern: Pattern must consist of five fields, found <n>.", "Pattern contains illegal
// characters: CronPattern contains illegal character '<c>' in part '<part>'", or "Component
// error: " + the component's sentence ("Number out of bounds.").
std::string to_string(const CronError& error);
std::string to_string(CronError::Component component);

// The pattern's fields: the runs of text between white space (the Unicode White_Space
// characters, as a user may type or paste them).
std::vector<std::string> fields_of(std::string_view text);

// The pattern, or why it does not compile.
std::expected<Pattern, CronError> compile(std::string_view text);

// Whether the date (year, month 1-12, day 1-31) matches the day and month fields.
bool date_matches(const Pattern& pattern, int year, unsigned month, unsigned day);

}  // namespace rovedizi::automations::cron

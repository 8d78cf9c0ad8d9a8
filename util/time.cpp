#include "util/time.h"

#include <cstdio>
#include <limits>

#include "util/ascii.h"

namespace rovedizi::util {
namespace {

using namespace std::chrono;

// Reads exactly `count` digits at `pos`, advancing it.
std::optional<int> read_digits(std::string_view text, std::size_t& pos, std::size_t count) {
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return value;
}

bool expect(std::string_view text, std::size_t& pos, char wanted) {
  if (pos >= text.size() || text[pos] != wanted) return false;
  ++pos;
  return true;
}

}  // namespace

std::int64_t now_unix_ms() {
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t unix_ms_or_zero(system_clock::time_point time) {
  const auto since = time.time_since_epoch();
  if (since < system_clock::duration::zero()) return 0;
  return duration_cast<milliseconds>(since).count();
}

std::int64_t now_unix_ms_or_zero() {
  return unix_ms_or_zero(system_clock::now());
}

std::string format_rfc3339_utc(system_clock::time_point time, FractionDigits digits) {
  const auto day = floor<days>(time);
  const year_month_day date(day);
  const auto since_midnight = time - day;
  const hh_mm_ss clock(floor<seconds>(since_midnight));
  auto fraction = duration_cast<nanoseconds>(since_midnight - floor<seconds>(since_midnight));

  char buf[64];
  int length = std::snprintf(
      buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02lld", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
      static_cast<long long>(clock.seconds().count()));
  std::string text(buf, static_cast<std::size_t>(length));
  if (fraction.count() > 0) {
    char nanos[24];
    std::snprintf(nanos, sizeof nanos, "%09lld", static_cast<long long>(fraction.count()));
    std::string_view view(nanos, 9);
    const std::size_t step = digits == FractionDigits::InThrees ? 3 : 1;
    while (view.ends_with(std::string_view("000").substr(0, step))) view.remove_suffix(step);
    text.push_back('.');
    text.append(view);
  }
  text.push_back('Z');
  return text;
}

std::optional<system_clock::time_point> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  const auto year = read_digits(text, pos, 4);
  if (!year || !expect(text, pos, '-')) return std::nullopt;
  const auto month = read_digits(text, pos, 2);
  if (!month || !expect(text, pos, '-')) return std::nullopt;
  const auto day = read_digits(text, pos, 2);
  if (!day) return std::nullopt;
  if (!expect(text, pos, 'T') && !expect(text, pos, 't')) return std::nullopt;
  const auto hour = read_digits(text, pos, 2);
  if (!hour || !expect(text, pos, ':')) return std::nullopt;
  const auto minute = read_digits(text, pos, 2);
  if (!minute || !expect(text, pos, ':')) return std::nullopt;
  const auto second = read_digits(text, pos, 2);
  if (!second) return std::nullopt;

  std::int64_t nanos = 0;
  if (expect(text, pos, '.')) {
    const std::size_t start = pos;
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && is_ascii_digit(text[pos])) {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }

  int offset_minutes = 0;
  if (!expect(text, pos, 'Z') && !expect(text, pos, 'z')) {
    if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    const auto offset_hours = read_digits(text, pos, 2);
    if (!offset_hours || !expect(text, pos, ':')) return std::nullopt;
    const auto offset_mins = read_digits(text, pos, 2);
    if (!offset_mins || *offset_hours > 23 || *offset_mins > 59) return std::nullopt;
    offset_minutes = sign * (*offset_hours * 60 + *offset_mins);
  }
  if (pos != text.size()) return std::nullopt;

  const year_month_day date{std::chrono::year(*year),
                            std::chrono::month(static_cast<unsigned>(*month)),
                            std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  // Work in seconds first: the clock's nanosecond count only spans about 1678 to 2262.
  const std::int64_t epoch_seconds = sys_days(date).time_since_epoch().count() * 86400LL +
                                     *hour * 3600LL + *minute * 60LL + *second -
                                     offset_minutes * 60LL;
  using Rep = system_clock::duration::rep;
  constexpr std::int64_t ticks_per_second = system_clock::period::den / system_clock::period::num;
  constexpr std::int64_t limit = std::numeric_limits<Rep>::max() / ticks_per_second - 1;
  if (epoch_seconds > limit || epoch_seconds < -limit) return std::nullopt;
  return system_clock::time_point(seconds(epoch_seconds)) +
         duration_cast<system_clock::duration>(nanoseconds(nanos));
}

}  // namespace rovedizi::util

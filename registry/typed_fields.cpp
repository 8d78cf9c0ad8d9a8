/*
 * Converts between JSON field values and the times, counts and nullable texts of typed rows.
 * Readers return an error rather than throw, and the count readers name the key in it. The main
 * distinction they keep is between a missing key, an explicit null and a value of the wrong kind
 * or range.
 */
#include "registry/typed_fields.h"

#include <spdlog/spdlog.h>

#include <limits>

#include "util/json_fields.h"
#include "util/time.h"

namespace rovedizi::registry {

namespace jf = util::json_fields;
using util::JsonError;

TimePoint time_from_millis(std::int64_t ms) {
  using Duration = TimePoint::duration;
  // Clock ticks in one millisecond, used to reject counts whose conversion would overflow. With
  // nanosecond ticks this is 1000000, so the limit is 9223372036854 ms either side of the epoch.
  constexpr auto per_ms =
      std::chrono::duration_cast<Duration>(std::chrono::milliseconds(1)).count();
  constexpr std::int64_t limit = std::numeric_limits<Duration::rep>::max() / per_ms;
  if (ms > limit || ms < -limit) return TimePoint{};
  return TimePoint{std::chrono::duration_cast<Duration>(std::chrono::milliseconds(ms))};
}

std::optional<TimePoint> time_from_millis(const std::optional<std::int64_t>& ms) {
  if (!ms) return std::nullopt;
  return time_from_millis(*ms);
}

std::int64_t millis_from_time(TimePoint time) {
  // Floor rather than a plain cast, which rounds toward zero: 1.5 ms before the epoch gives -2,
  // not -1.
  return std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

std::string format_date_time(TimePoint time) {
  std::string text = util::format_rfc3339_utc(time);
  auto dot = text.find('.');
  if (dot == std::string::npos) return text;
  // A fraction of "12" has 2 digits, so one zero goes in before the "Z" and it becomes "120"; 4
  // digits are padded to 6. More than 9 digits would make the unsigned subtraction below wrap.
  std::size_t digits = text.size() - 1 - (dot + 1);  // up to the final "Z"
  std::size_t want = digits <= 3 ? 3 : digits <= 6 ? 6 : 9;
  text.insert(text.size() - 1, want - digits, '0');
  return text;
}

std::expected<TimePoint, util::JsonError> read_date_time(const boost::json::value& value) {
  if (!value.is_string())
    return std::unexpected(util::invalid_type(value, "an RFC 3339 date-time"));
  auto time = util::parse_rfc3339(value.get_string());
  if (!time) return std::unexpected(util::invalid_value(value, "an RFC 3339 date-time"));
  return *time;
}

boost::json::value text_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return boost::json::value(*text);
}

boost::json::value millis_or_null(const std::optional<TimePoint>& time) {
  if (!time) return nullptr;
  return millis_from_time(*time);
}

std::expected<std::int64_t, util::JsonError> i64_or(const boost::json::object& o,
                                                    std::string_view key, std::int64_t fallback) {
  // Tests presence only, so an explicit null goes on to req_i64 instead of taking the fallback.
  if (!o.contains(key)) return fallback;
  return jf::req_i64(o, key);
}

std::expected<std::optional<std::uint64_t>, util::JsonError> opt_count(const boost::json::object& o,
                                                                       std::string_view key,
                                                                       std::uint64_t max) {
  const boost::json::value* v = jf::find(o, key);
  if (!v) return std::optional<std::uint64_t>{};
  auto n = jf::as_u64(*v);
  if (!n || *n > max) {
    // Separates a number that does not fit from a value that is no number: with a max of 255, 300
    // is an invalid value and "5" an invalid type.
    if (v->is_number())
      return std::unexpected(util::in_field(key, util::invalid_value(*v, "a count in range")));
    return std::unexpected(util::in_field(key, util::invalid_type(*v, "a count")));
  }
  return std::optional<std::uint64_t>(*n);
}

std::expected<std::uint64_t, util::JsonError> count_or(const boost::json::object& o,
                                                       std::string_view key, std::uint64_t max,
                                                       std::uint64_t fallback) {
  const boost::json::value* v = o.if_contains(key);
  if (!v) return fallback;
  // Null has to be refused here, because opt_count reads it as none and the double dereference
  // below needs a count to be there.
  if (v->is_null()) return std::unexpected(util::in_field(key, util::invalid_type(*v, "a count")));
  auto n = opt_count(o, key, max);
  if (!n) return std::unexpected(n.error());
  return **n;
}

void log_malformed_row(std::string_view kind, std::string_view row, std::string_view error) {
  spdlog::warn("skipping malformed registry row kind={} row={} error={}", kind, row, error);
}

}  // namespace rovedizi::registry

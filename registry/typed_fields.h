#pragma once

// Helpers shared by the typed row readers and writers: field reading rules that the generic
// JSON readers do not have, the time conversions of registry views, field value builders and
// the warning for a row that does not decode.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "util/json_error.h"

namespace rovedizi::registry {

using TimePoint = std::chrono::system_clock::time_point;

// Milliseconds to a UTC time; a count the time type cannot hold becomes the Unix epoch.
TimePoint time_from_millis(std::int64_t ms);
// The same for a count that may be missing: nothing stays nothing.
std::optional<TimePoint> time_from_millis(const std::optional<std::int64_t>& ms);
// Whole milliseconds, the part below a millisecond dropped (rounded down).
std::int64_t millis_from_time(TimePoint time);

// RFC 3339 in UTC with "Z" and a fraction of 3, 6 or 9 digits only when it is not zero.
std::string format_date_time(TimePoint time);
// Any RFC 3339 date-time, converted to UTC.
std::expected<TimePoint, util::JsonError> read_date_time(const boost::json::value& value);

boost::json::value text_or_null(const std::optional<std::string>& text);
boost::json::value millis_or_null(const std::optional<TimePoint>& time);

// An integer time that defaults when the key is missing; null or any non-integer fails.
std::expected<std::int64_t, util::JsonError> i64_or(const boost::json::object& o,
                                                    std::string_view key, std::int64_t fallback);
// An unsigned count within [0, max]; missing or null reads as none.
std::expected<std::optional<std::uint64_t>, util::JsonError> opt_count(const boost::json::object& o,
                                                                       std::string_view key,
                                                                       std::uint64_t max);
// The same, defaulting when missing; null fails.
std::expected<std::uint64_t, util::JsonError> count_or(const boost::json::object& o,
                                                       std::string_view key, std::uint64_t max,
                                                       std::uint64_t fallback);

// Prefixes a reader's error with the key it arose under.
template <class T>
std::expected<T, util::JsonError> in_key(std::string_view key,
                                         std::expected<T, util::JsonError> r) {
  if (!r) return std::unexpected(util::in_field(key, std::move(r.error())));
  return r;
}

// Assigns a reader's value to `target`, or returns its error from the enclosing decoder.
#define REGISTRY_READ(target, expr)                                \
  do {                                                             \
    auto read_result = (expr);                                     \
    if (!read_result) return std::unexpected(read_result.error()); \
    target = std::move(*read_result);                              \
  } while (false)

// Logs the warning "skipping malformed registry row" with the table, the row id and why.
void log_malformed_row(std::string_view kind, std::string_view row, std::string_view error);

}  // namespace rovedizi::registry

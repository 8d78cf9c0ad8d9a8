#pragma once

// Readers for the members of automation records: unknown keys are skipped, an optional member
// that is absent or null is not set, and every failure is a RecordError, shown in the form the
// definitions' callers show ("missing field `name`", "unknown variant `x`, expected `a` or
// `b`", "invalid type: string \"x\", expected u32"). Pure and thread-safe.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/automations/record_error.h"

namespace rovedizi::automations::json_in {

using Instant = std::chrono::system_clock::time_point;
template <class T>
using Read = std::expected<T, RecordError>;

RecordError missing(std::string_view key);
RecordError invalid_type(const boost::json::value& found, std::string_view expected);
// "unknown variant `w`, expected " and the words: one alone, two joined by " or ", more as
// "one of `a`, `b`, ...".
RecordError unknown_variant(std::string_view word, std::span<const std::string_view> words);

// The object, or the invalid-type error naming the record ("struct Automation").
Read<const boost::json::object*> object(const boost::json::value& v, std::string_view what);
// The member, or null when absent or JSON null.
const boost::json::value* present(const boost::json::object& o, std::string_view key);

Read<std::string> text(const boost::json::value& v);
Read<bool> boolean(const boost::json::value& v);
Read<std::uint32_t> u32(const boost::json::value& v);
Read<std::uint8_t> u8(const boost::json::value& v);
Read<Instant> instant(const boost::json::value& v);
Read<std::size_t> word(const boost::json::value& v, std::span<const std::string_view> words);
Read<std::vector<std::string>> texts(const boost::json::value& v);
Read<std::map<std::string, std::string>> text_map(const boost::json::value& v);

// A required member read with `f`; a missing key is the missing-field error.
template <class F>
auto required(const boost::json::object& o, std::string_view key, F f)
    -> decltype(f(std::declval<const boost::json::value&>())) {
  const auto* v = o.if_contains(key);
  if (!v) return std::unexpected(missing(key));
  return f(*v);
}

// An optional member: absent or null gives nullopt.
template <class F>
auto optional(const boost::json::object& o, std::string_view key, F f) -> Read<
    std::optional<typename decltype(f(std::declval<const boost::json::value&>()))::value_type>> {
  const auto* v = present(o, key);
  if (!v) return std::nullopt;
  auto read = f(*v);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::optional(std::move(*read));
}

// A member with a default when absent; null is read (and so refused) like any other value.
template <class T, class F>
Read<T> or_default(const boost::json::object& o, std::string_view key, T fallback, F f) {
  const auto* v = o.if_contains(key);
  if (!v) return fallback;
  return f(*v);
}

// The members of one record, read in field order while the fault reported is the one the input
// shows first: a member that cannot be read, in the object's own order, before any missing
// member, in field order. A member whose read fails gives its type's empty value; the caller
// returns fault() before using any of them.
class Members {
 public:
  explicit Members(const boost::json::object& o) : o_(o) {}

  template <class F>
  auto required(std::string_view key, F f) ->
      typename decltype(f(std::declval<const boost::json::value&>()))::value_type {
    const auto* v = o_.if_contains(key);
    if (!v) {
      fail_missing(key);
      return {};
    }
    return take(key, f(*v));
  }

  template <class F>
  auto optional(std::string_view key, F f) -> std::optional<
      typename decltype(f(std::declval<const boost::json::value&>()))::value_type> {
    const auto* v = present(o_, key);
    if (!v) return std::nullopt;
    auto read = f(*v);
    if (!read) {
      fail_at(key, std::move(read.error()));
      return std::nullopt;
    }
    return std::optional(std::move(*read));
  }

  template <class T, class F>
  T or_default(std::string_view key, T fallback, F f) {
    const auto* v = o_.if_contains(key);
    if (!v) return fallback;
    return take(key, f(*v));
  }

  // The fault to report, once every field was read.
  const std::optional<RecordError>& fault() const { return fault_; }

 private:
  template <class T>
  T take(std::string_view key, Read<T> read) {
    if (read) return std::move(*read);
    fail_at(key, std::move(read.error()));
    return T{};
  }
  void fail_at(std::string_view key, RecordError error);
  void fail_missing(std::string_view key);

  const boost::json::object& o_;
  std::size_t rank_ = 0;
  std::optional<RecordError> fault_;
};

// A sequence with every item read by `f`; a non-array value is the invalid-type error and the
// first item that fails ends the read with its error.
template <class T, class F>
Read<std::vector<T>> list_of(const boost::json::value& v, F f) {
  const auto* a = v.if_array();
  if (!a) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(a->size());
  for (const auto& item : *a) {
    auto one = f(item);
    if (!one) return std::unexpected(std::move(one.error()));
    out.push_back(std::move(*one));
  }
  return out;
}

// The instant as written in automation records: UTC, "Z", a fraction of 3, 6 or 9 digits only
// when there is one.
std::string instant_text(Instant at);
// The instant as the texts that go to other programs or into ids write it: UTC with the numeric
// offset "+00:00" instead of "Z", the same fraction rule.
std::string offset_instant_text(Instant at);

}  // namespace rovedizi::automations::json_in

// Ends the enclosing function with the error of `expr`, else binds its value to `var`.
#define AUT_READ(var, expr)                                               \
  auto var##_read = (expr);                                               \
  if (!var##_read) return std::unexpected(std::move(var##_read.error())); \
  auto var = std::move(*var##_read)

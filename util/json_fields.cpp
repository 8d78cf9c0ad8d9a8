/*
 * Reads members of parsed JSON objects in two manners. The strict readers return an error for a
 * mistyped member, and their `req`, `opt` and fallback forms differ in how they take absence and
 * null; the lenient ones answer a wrong shape with null, none or an empty container. Object
 * overloads look the key up and, where a member overload exists, hand it the pointer, which is
 * null for an absent key. Views, pointers and references returned from here point into the
 * document, which must outlive them.
 */
#include "util/json_fields.h"

#include <limits>

#include "util/json_depth.h"
#include "util/json_read.h"

namespace rovedizi::util::json_fields {

// On success the pointer is never null; it points into `v`. `what` is the expected text of the
// error.
std::expected<const boost::json::object*, JsonError> as_object(const boost::json::value& v,
                                                               std::string_view what) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, what));
  return &v.get_object();
}

// Folds an absent member and an explicit null into one case, which is what makes the opt readers
// take both as none.
const boost::json::value* unless_null(const boost::json::value* member) {
  if (member == nullptr || member->is_null()) return nullptr;
  return member;
}

// An explicit null comes back as a pointer to a null value, not as nullptr; `find` is the form
// that folds the two.
const boost::json::value* member(const boost::json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

const boost::json::value& member_or_null(const boost::json::object& o, std::string_view key) {
  // A shared null that lives past the call, so the reference returned for an absent key stays
  // valid.
  static const boost::json::value null;
  const auto* found = o.if_contains(key);
  return found ? *found : null;
}

const boost::json::value& member_or_null(const boost::json::value& v, std::string_view key) {
  static const boost::json::value null;
  const auto* o = v.if_object();
  return o ? member_or_null(*o, key) : null;
}

std::optional<std::string> string_if_present(const boost::json::object& o, std::string_view key) {
  // An absent key gives the shared null, which is no string, so absence, null and a wrong type all
  // end as none.
  const auto* found = member_or_null(o, key).if_string();
  if (found == nullptr) return std::nullopt;
  return std::string(*found);
}

std::optional<std::string> string_if_present(const boost::json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o ? string_if_present(*o, key) : std::nullopt;
}

const boost::json::value* find(const boost::json::object& o, std::string_view key) {
  return unless_null(o.if_contains(key));
}

std::expected<std::string_view, JsonError> req_string_view(const boost::json::value* member,
                                                           std::string_view key) {
  // Only absence is a missing field: an explicit null goes on to the type check and fails as
  // "invalid type: null, expected a string".
  if (member == nullptr) return std::unexpected(missing_field(key));
  if (!member->is_string()) return std::unexpected(invalid_type(*member, "a string"));
  return std::string_view(member->get_string());
}

std::expected<std::optional<std::string_view>, JsonError> opt_string_view(
    const boost::json::value* member) {
  const boost::json::value* v = unless_null(member);
  if (v == nullptr) return std::optional<std::string_view>{};
  if (!v->is_string()) return std::unexpected(invalid_type(*v, "a string"));
  return std::optional<std::string_view>(v->get_string());
}

std::expected<std::string_view, JsonError> req_string_view(const boost::json::object& o,
                                                           std::string_view key) {
  return req_string_view(o.if_contains(key), key);
}

std::expected<std::optional<std::string_view>, JsonError> opt_string_view(
    const boost::json::object& o, std::string_view key) {
  return opt_string_view(o.if_contains(key));
}

std::expected<std::string, JsonError> req_string(const boost::json::object& o,
                                                 std::string_view key) {
  auto s = req_string_view(o, key);
  if (!s) return std::unexpected(s.error());
  return std::string(*s);
}

std::expected<std::optional<std::string>, JsonError> opt_string(const boost::json::object& o,
                                                                std::string_view key) {
  auto s = opt_string_view(o, key);
  if (!s) return std::unexpected(s.error());
  if (!*s) return std::optional<std::string>{};
  return std::optional<std::string>(**s);
}

std::expected<bool, JsonError> req_bool(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr) return std::unexpected(missing_field(key));
  if (!v->is_bool()) return std::unexpected(invalid_type(*v, "a boolean"));
  return v->get_bool();
}

// The fallback stands for an absent key alone; an explicit null is refused as a wrong type.
std::expected<bool, JsonError> bool_or(const boost::json::object& o, std::string_view key,
                                       bool fallback) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr) return fallback;
  if (!v->is_bool()) return std::unexpected(invalid_type(*v, "a boolean"));
  return v->get_bool();
}

const boost::json::object& object_of(const boost::json::value& v) {
  static const boost::json::object empty;
  const auto* o = v.if_object();
  return o ? *o : empty;
}

const boost::json::array& array_of(const boost::json::value& v) {
  static const boost::json::array empty;
  const auto* a = v.if_array();
  return a ? *a : empty;
}

// An integer may be held as signed or unsigned, so both are tried. 9223372036854775807 fits, one
// more gives none, and a double gives none even when whole, such as 5.0.
std::optional<std::int64_t> as_i64(const boost::json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v.get_uint64());
  }
  return std::nullopt;
}

std::optional<std::uint64_t> as_u64(const boost::json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  // The sign check comes before the cast, which would turn -1 into 18446744073709551615.
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

std::expected<std::int64_t, JsonError> req_i64(const boost::json::value* member,
                                               std::string_view key) {
  if (member == nullptr) return std::unexpected(missing_field(key));
  if (auto n = as_i64(*member)) return *n;
  // A number that as_i64 turned down has a fitting type but not a fitting value: 5.0 gives
  // "invalid value: floating point `5.0`, expected i64", while "5" in quotes is an invalid type.
  if (member->is_number()) return std::unexpected(invalid_value(*member, "i64"));
  return std::unexpected(invalid_type(*member, "i64"));
}

std::expected<std::optional<std::int64_t>, JsonError> opt_i64(const boost::json::value* member) {
  const boost::json::value* v = unless_null(member);
  if (v == nullptr) return std::optional<std::int64_t>{};
  if (auto n = as_i64(*v)) return std::optional<std::int64_t>(*n);
  if (v->is_number()) return std::unexpected(invalid_value(*v, "i64"));
  return std::unexpected(invalid_type(*v, "i64"));
}

std::expected<std::int64_t, JsonError> req_i64(const boost::json::object& o, std::string_view key) {
  return req_i64(o.if_contains(key), key);
}

std::expected<std::optional<std::int64_t>, JsonError> opt_i64(const boost::json::object& o,
                                                              std::string_view key) {
  return opt_i64(o.if_contains(key));
}

std::expected<std::uint64_t, JsonError> req_u64(const boost::json::object& o,
                                                std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr) return std::unexpected(missing_field(key));
  if (auto n = as_u64(*v)) return *n;
  // Negative numbers and doubles end here, -1 as "invalid value: integer `-1`, expected u64".
  if (v->is_number()) return std::unexpected(invalid_value(*v, "u64"));
  return std::unexpected(invalid_type(*v, "u64"));
}

boost::json::array string_array(const std::vector<std::string>& items) {
  boost::json::array a;
  a.reserve(items.size());
  for (const auto& s : items) a.emplace_back(s);
  return a;
}

// When not required, an absent key and an empty array both give an empty list. An explicit null is
// refused either way, and the first element that is not a string fails the whole list.
std::expected<std::vector<std::string>, JsonError> string_list(const boost::json::object& o,
                                                               std::string_view key,
                                                               bool required) {
  const boost::json::value* v = o.if_contains(key);
  std::vector<std::string> out;
  if (v == nullptr) {
    if (required) return std::unexpected(missing_field(key));
    return out;
  }
  if (!v->is_array()) return std::unexpected(invalid_type(*v, "a sequence"));
  for (const auto& e : v->get_array()) {
    if (!e.is_string()) return std::unexpected(invalid_type(e, "a string"));
    out.emplace_back(e.get_string());
  }
  return out;
}

std::expected<std::size_t, JsonError> read_word(const boost::json::value& v,
                                                std::span<const std::string_view> words) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return word_index(v.get_string(), words);
}

// The result is a position in `words`, so the list's order must match what the caller maps the
// index to. Matching is exact; a repeated word gives its first position.
std::expected<std::size_t, JsonError> word_index(std::string_view word,
                                                 std::span<const std::string_view> words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == word) return i;
  }
  return std::unexpected(unknown_variant(word, words));
}

}  // namespace rovedizi::util::json_fields

namespace rovedizi::util::json_fields {

std::expected<boost::json::value, JsonError> parse_text(std::string_view text) {
  // Uses the reader's default limits, unlike parse_stored_text, which sets the depth bound of the
  // engine's own files.
  auto parsed = util::json_parse(text);
  if (!parsed) return std::unexpected(JsonError{parsed.error().message});
  // Moved, since `*parsed` is an lvalue and would otherwise be copied with its whole tree.
  return std::move(*parsed);
}

std::expected<boost::json::value, JsonError> parse_stored_text(std::string_view text) {
  auto parsed = util::json_parse(text, kStoredJsonRead);
  if (!parsed) return std::unexpected(JsonError{parsed.error().message});
  return std::move(*parsed);
}

}  // namespace rovedizi::util::json_fields

#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "util/json_error.h"

// Readers for the members of one JSON object under the record rules shared by the chat document,
// the session commands and the agent events: unknown members are ignored, an optional member that
// is absent or null reads as absent, a required member that is absent or of the wrong type fails.
namespace rovedizi::util::json_fields {

// The object itself, or an invalid-type error naming `what` ("struct ToolCall").
std::expected<const boost::json::object*, JsonError> as_object(const boost::json::value& v,
                                                               std::string_view what);

// The member, or nullptr when absent or null.
const boost::json::value* find(const boost::json::object& o, std::string_view key);

// For looking into a value whose shape is not checked: the member `key` of `v` when `v` is an
// object holding it (a null member included), else nullptr. An object's own `if_contains` does
// this for an object; passing one here is refused, as it would look into a copy.
const boost::json::value* member(const boost::json::value& v, std::string_view key);
const boost::json::value* member(const boost::json::object& o, std::string_view key) = delete;
// The same read through: a member that is missing, or a `v` that is no object, reads as null.
const boost::json::value& member_or_null(const boost::json::value& v, std::string_view key);
const boost::json::value& member_or_null(const boost::json::object& o, std::string_view key);
// A copy of the member when it is a string; nullopt when it is missing, null or of another type,
// or when `v` is no object.
std::optional<std::string> string_if_present(const boost::json::value& v, std::string_view key);
std::optional<std::string> string_if_present(const boost::json::object& o, std::string_view key);

std::expected<std::string, JsonError> req_string(const boost::json::object& o,
                                                 std::string_view key);
std::expected<std::optional<std::string>, JsonError> opt_string(const boost::json::object& o,
                                                                std::string_view key);
// The same without a copy: views of the string in `o`, valid while `o` is.
std::expected<std::string_view, JsonError> req_string_view(const boost::json::object& o,
                                                           std::string_view key);
std::expected<std::optional<std::string_view>, JsonError> opt_string_view(
    const boost::json::object& o, std::string_view key);

// The same readers for a member already found (nullptr when absent), for a reader that finds
// all the members it wants in one pass over the object; `key` names it in the errors.
std::expected<std::string_view, JsonError> req_string_view(const boost::json::value* member,
                                                           std::string_view key);
std::expected<std::optional<std::string_view>, JsonError> opt_string_view(
    const boost::json::value* member);
std::expected<std::int64_t, JsonError> req_i64(const boost::json::value* member,
                                               std::string_view key);
std::expected<std::optional<std::int64_t>, JsonError> opt_i64(const boost::json::value* member);
// The member unless it is null: what `find` gives.
const boost::json::value* unless_null(const boost::json::value* member);
std::expected<bool, JsonError> req_bool(const boost::json::object& o, std::string_view key);
// Absent gives the default; null, like any non-boolean, fails.
std::expected<bool, JsonError> bool_or(const boost::json::object& o, std::string_view key,
                                       bool fallback);
std::expected<std::int64_t, JsonError> req_i64(const boost::json::object& o, std::string_view key);
std::expected<std::optional<std::int64_t>, JsonError> opt_i64(const boost::json::object& o,
                                                              std::string_view key);
std::expected<std::uint64_t, JsonError> req_u64(const boost::json::object& o, std::string_view key);
// Absent fails when `required`; absent otherwise gives an empty list; null always fails.
std::expected<std::vector<std::string>, JsonError> string_list(const boost::json::object& o,
                                                               std::string_view key, bool required);
// The writer's side of `string_list`: the items as a JSON array of strings, in order.
boost::json::array string_array(const std::vector<std::string>& items);

// For tolerant readers of another program's JSON: the object or array behind `v`, or an empty
// one, so a missing or mistyped member reads as empty.
const boost::json::object& object_of(const boost::json::value& v);
const boost::json::array& array_of(const boost::json::value& v);

// Integer views that accept exactly the JSON integers of the range (no fraction, no exponent).
std::optional<std::int64_t> as_i64(const boost::json::value& v);
std::optional<std::uint64_t> as_u64(const boost::json::value& v);

// The index of a word among `words`, else the unknown-variant error (a non-string fails with the
// invalid-type error).
std::expected<std::size_t, JsonError> read_word(const boost::json::value& v,
                                                std::span<const std::string_view> words);
// The same for a word given as text.
std::expected<std::size_t, JsonError> word_index(std::string_view word,
                                                 std::span<const std::string_view> words);

}  // namespace rovedizi::util::json_fields

namespace rovedizi::util::json_fields {

// Parses JSON text, rejecting a key repeated within one object.
std::expected<boost::json::value, JsonError> parse_text(std::string_view text);
// The same for the text of a file the engine wrote, nested as deep as stored values may be
// (util/json_depth.h).
std::expected<boost::json::value, JsonError> parse_stored_text(std::string_view text);

}  // namespace rovedizi::util::json_fields

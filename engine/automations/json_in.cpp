/*
 * Reads single JSON values into typed results, or into a RecordError that says what was found and
 * what was wanted. The value readers know nothing of keys: the header's templates look a member up
 * and hand its value to a reader passed as `f`. Members does this for a whole record and keeps
 * going after a failure, holding one fault ranked by its place in the input. Its caller reads the
 * fields first and checks fault() before using them.
 */
#include "engine/automations/json_in.h"

#include <limits>

#include "util/json_describe.h"
#include "util/json_fields.h"
#include "util/time.h"

namespace rovedizi::automations::json_in {

namespace json = boost::json;

RecordError missing(std::string_view key) {
  return RecordError::of(RecordError::Case::MissingField, std::string(key));
}

// The key must be a member of the object, since its position is the rank. With {"b": bad, "a":
// bad} and `a` read first, `a` sets rank 1 and then `b`, at 0, replaces it.
void Members::fail_at(std::string_view key, RecordError error) {
  const auto at = static_cast<std::size_t>(o_.find(key) - o_.begin());
  if (fault_ && rank_ <= at) return;
  rank_ = at;
  fault_ = std::move(error);
}

void Members::fail_missing(std::string_view key) {
  // Missing fields rank after every member; the first missing in field order is kept.
  if (fault_) return;
  // One past the last index, so a member found unreadable later still replaces a missing-field
  // fault: with three members, rank 3 against at most 2.
  rank_ = o_.size();
  fault_ = missing(key);
}

RecordError invalid_type(const json::value& found, std::string_view expected) {
  return RecordError::of(RecordError::Case::InvalidType, util::describe_json_value(found),
                         std::string(expected));
}

namespace {

std::string words_text(std::span<const std::string_view> words) {
  auto quote = [](std::string_view w) { return "`" + std::string(w) + "`"; };
  if (words.size() == 1) return quote(words[0]);
  if (words.size() == 2) return quote(words[0]) + " or " + quote(words[1]);
  std::string text = "one of ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text += ", ";
    text += quote(words[i]);
  }
  return text;
}

template <class T>
Read<T> unsigned_of(const json::value& v, std::string_view name) {
  if (auto n = util::json_fields::as_u64(v)) {
    if (*n <= std::numeric_limits<T>::max()) return static_cast<T>(*n);
    return std::unexpected(RecordError::of(RecordError::Case::InvalidValue,
                                           util::describe_json_value(v), std::string(name)));
  }
  // An integer that only as_i64 takes has the right type but the wrong range, so it is an invalid
  // value, as 300 is for u8.
  if (util::json_fields::as_i64(v))
    return std::unexpected(RecordError::of(RecordError::Case::InvalidValue,
                                           util::describe_json_value(v), std::string(name)));
  return std::unexpected(invalid_type(v, name));
}

}  // namespace

RecordError unknown_variant(std::string_view word, std::span<const std::string_view> words) {
  return RecordError::of(RecordError::Case::UnknownVariant, std::string(word), words_text(words));
}

// The pointer leads into `v` and must not be used after that value is gone.
Read<const json::object*> object(const json::value& v, std::string_view what) {
  if (const auto* o = v.if_object()) return o;
  return std::unexpected(invalid_type(v, what));
}

// required and or_default do not come through here, so they pass a JSON null on to the reader.
const json::value* present(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return nullptr;
  return v;
}

Read<std::string> text(const json::value& v) {
  if (const auto* s = v.if_string()) return std::string(*s);
  return std::unexpected(invalid_type(v, "a string"));
}

Read<bool> boolean(const json::value& v) {
  if (const auto* b = v.if_bool()) return *b;
  return std::unexpected(invalid_type(v, "a boolean"));
}

Read<std::uint32_t> u32(const json::value& v) {
  return unsigned_of<std::uint32_t>(v, "u32");
}

Read<std::uint8_t> u8(const json::value& v) {
  return unsigned_of<std::uint8_t>(v, "u8");
}

Read<Instant> instant(const json::value& v) {
  const auto* s = v.if_string();
  if (!s) return std::unexpected(invalid_type(v, "an RFC 3339 formatted date and time string"));
  auto at = util::parse_rfc3339(std::string_view(*s));
  if (!at) return std::unexpected(RecordError::of(RecordError::Case::BadInstant));
  return *at;
}

// Gives the index into `words`, so the order of the caller's list carries the meaning. The
// comparison is exact, upper and lower case included.
Read<std::size_t> word(const json::value& v, std::span<const std::string_view> words) {
  const auto* s = v.if_string();
  if (!s) return std::unexpected(invalid_type(v, words_text(words)));
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == std::string_view(*s)) return i;
  }
  return std::unexpected(unknown_variant(std::string_view(*s), words));
}

Read<std::vector<std::string>> texts(const json::value& v) {
  const auto* a = v.if_array();
  if (!a) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(a->size());
  for (const auto& item : *a) {
    // The first item that is not a string ends the whole read, and the items gathered so far are
    // dropped.
    AUT_READ(t, text(item));
    out.push_back(std::move(t));
  }
  return out;
}

Read<std::map<std::string, std::string>> text_map(const json::value& v) {
  const auto* o = v.if_object();
  if (!o) return std::unexpected(invalid_type(v, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& [key, item] : *o) {
    AUT_READ(t, text(item));
    out[std::string(key)] = std::move(t);
  }
  return out;
}

std::string instant_text(Instant at) {
  return util::format_rfc3339_utc(at, util::FractionDigits::InThrees);
}

std::string offset_instant_text(Instant at) {
  std::string text = instant_text(at);
  // Only a final "Z" is swapped, so "03:04:05Z" becomes "03:04:05+00:00" and a text with another
  // ending stays as it is.
  if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

}  // namespace rovedizi::automations::json_in

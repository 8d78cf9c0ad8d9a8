/*
 * Writes a chat's context use as JSON and reads it back, from a parsed value or from text, where
 * the text path parses and then hands over to the value path. Either count may be unknown, but a
 * malformed one discards the whole reading.
 */
#include "chat_doc/context_usage.h"

#include <boost/json/object.hpp>

#include "util/json_depth.h"
#include "util/json_fields.h"
#include "util/json_read.h"

namespace rovedizi::chat_doc {
namespace {

// True when the member is absent, null or a whole count; the count lands in `out`.
bool read_count(const boost::json::object& o, std::string_view key,
                std::optional<std::uint64_t>& out) {
  const boost::json::value* v = util::json_fields::find(o, key);
  // Success with `out` untouched, so the count stays unknown.
  if (v == nullptr) return true;
  auto n = util::json_fields::as_u64(*v);
  if (!n) return false;
  out = *n;
  return true;
}

}  // namespace

boost::json::value ContextUsage::serialize(const ContextUsage& usage) {
  boost::json::object o;
  // Written as null when unknown, so zero tokens and an unknown count stay distinct.
  if (usage.tokens) {
    o["tokens"] = *usage.tokens;
  } else {
    o["tokens"] = nullptr;
  }
  if (usage.window) {
    o["window"] = *usage.window;
  } else {
    o["window"] = nullptr;
  }
  return o;
}

std::optional<ContextUsage> ContextUsage::from_value(const boost::json::value& v) {
  if (!v.is_object()) return std::nullopt;
  ContextUsage usage;
  // One bad count rejects both: {"tokens": 5, "window": -1} gives nothing, not a usage with 5
  // tokens.
  if (!read_count(v.get_object(), "tokens", usage.tokens)) return std::nullopt;
  if (!read_count(v.get_object(), "window", usage.window)) return std::nullopt;
  return usage;
}

std::optional<ContextUsage> ContextUsage::parse_text(std::string_view text) {
  auto v = util::json_parse(text, util::kStoredJsonRead);
  if (!v) return std::nullopt;
  return from_value(*v);
}

}  // namespace rovedizi::chat_doc

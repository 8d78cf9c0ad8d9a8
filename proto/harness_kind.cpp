/*
 * Maps harness kinds to their wire and member names and back, and reads them from text or JSON.
 * Both name tables and the list from all() are indexed by the enum value, so the three must keep
 * the enum's order. The two JSON entry points share one reader and differ only by a flag that
 * admits the looser shapes of buffered records. Errors carry a code and a finished message.
 */
#include "proto/harness_kind.h"

#include <boost/json/value.hpp>

#include "util/json_error.h"
#include "util/json_write.h"

namespace rovedizi::proto {
namespace {

// A kind's value picks its entry: Pi is 6 and finds "pi". The array size is fixed, so a name left
// out at the end would still compile and leave an empty entry.
constexpr std::array<std::string_view, HarnessKind::kCount> kWireNames = {
    "claude-code", "codex", "cursor",   "devin",       "grok",
    "hermes",      "pi",    "opencode", "antigravity", "mock",
};
constexpr std::array<std::string_view, HarnessKind::kCount> kMemberNames = {
    "ClaudeCode", "Codex", "Cursor",   "Devin",       "Grok",
    "Hermes",     "Pi",    "Opencode", "Antigravity", "Mock",
};

HarnessKindError unknown_variant(std::string_view text) {
  return {HarnessKindError::Code::UnknownVariant, util::unknown_variant(text, kWireNames).message};
}

HarnessKindError invalid_type(const boost::json::value& v, std::string_view expected) {
  return {HarnessKindError::Code::InvalidType, util::invalid_type(v, expected).message};
}

HarnessKindError invalid_value(std::string found, std::string_view expected) {
  return {HarnessKindError::Code::InvalidValue,
          "invalid value: " + found + ", expected " + std::string(expected)};
}

// Shared by both readers; `buffered` enables the extra shapes of buffered records.
std::expected<HarnessKind, HarnessKindError> read(const boost::json::value& v, bool buffered) {
  if (const auto* s = v.if_string()) return HarnessKind::parse(std::string_view(*s));
  if (const auto* o = v.if_object()) {
    // Must come before begin() is read, as an empty object has no first element to give.
    if (o->size() != 1) return std::unexpected(invalid_value("map", "map with a single key"));
    const auto& [key, inner] = *o->begin();
    bool unit = inner.is_null() || (buffered && inner.is_object() && inner.get_object().empty());
    auto kind = HarnessKind::parse(std::string_view(key));
    // The key is judged before its value: {"Codex":1} is reported as an unknown variant, not as a
    // wrong type.
    if (!kind) return kind;
    if (!unit) return std::unexpected(invalid_type(inner, "unit variant"));
    return kind;
  }
  if (buffered) {
    std::optional<std::uint64_t> index;
    std::string shown;
    if (v.is_uint64()) {
      index = v.get_uint64();
      shown = std::to_string(*index);
    } else if (v.is_int64()) {
      shown = std::to_string(v.get_int64());
      // A negative number gets its text but no index, so -1 ends in the range message below
      // instead of being cast to a huge value.
      if (v.get_int64() >= 0) index = static_cast<std::uint64_t>(v.get_int64());
    }
    if (!shown.empty()) {
      if (index && *index < HarnessKind::kCount) {
        return HarnessKind::all()[static_cast<std::size_t>(*index)];
      }
      // The 10 in this message is kCount written out, and must follow it.
      return std::unexpected(invalid_value("integer `" + shown + "`", "variant index 0 <= i < 10"));
    }
  }
  return std::unexpected(invalid_type(v, "string or map"));
}

}  // namespace

const std::array<HarnessKind, HarnessKind::kCount>& HarnessKind::all() {
  static constexpr std::array<HarnessKind, kCount> kAll = {
      ClaudeCode, Codex, Cursor, Devin, Grok, Hermes, Pi, Opencode, Antigravity, Mock};
  return kAll;
}

std::string_view HarnessKind::wire_name() const {
  return kWireNames[value_];
}
std::string_view HarnessKind::member_name() const {
  return kMemberNames[value_];
}

std::optional<HarnessKind> HarnessKind::from_wire_name(std::string_view text) {
  for (std::size_t i = 0; i < kWireNames.size(); ++i) {
    // The position in the table is the kind's index, so entry 1, "codex", gives Codex.
    if (kWireNames[i] == text) return all()[i];
  }
  return std::nullopt;
}

std::expected<HarnessKind, HarnessKindError> HarnessKind::parse(std::string_view text) {
  if (auto kind = from_wire_name(text)) return *kind;
  return std::unexpected(unknown_variant(text));
}

std::string HarnessKind::serialize() const {
  std::string out;
  util::json_append_string(out, wire_name());
  return out;
}

boost::json::value HarnessKind::to_value() const {
  return boost::json::string(wire_name());
}

std::expected<HarnessKind, HarnessKindError> HarnessKind::deserialize(const boost::json::value& v) {
  return read(v, false);
}

std::expected<HarnessKind, HarnessKindError> HarnessKind::read_field(const boost::json::value& v) {
  return read(v, true);
}

}  // namespace rovedizi::proto

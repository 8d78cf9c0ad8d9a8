#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace rovedizi::chat_doc {

// The model context use last reported for a chat; an unknown count is absent.
struct ContextUsage {
  std::optional<std::uint64_t> tokens;
  std::optional<std::uint64_t> window;

  bool operator==(const ContextUsage&) const = default;

  // {"tokens": n|null, "window": n|null}, both keys always present.
  static boost::json::value serialize(const ContextUsage& usage);
  // A complete object of this shape; anything else (bad JSON, a repeated key, a count that is
  // negative, fractional or too large, text after the object) gives nothing.
  static std::optional<ContextUsage> parse_text(std::string_view text);
  static std::optional<ContextUsage> from_value(const boost::json::value& v);
};

}  // namespace rovedizi::chat_doc

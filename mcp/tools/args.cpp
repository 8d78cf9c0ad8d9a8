/*
 * Reads typed members out of a tool call's JSON arguments. Each reader first rejects a value that
 * is neither an object nor null, then looks up the key, where a missing member and a null one both
 * count as absent. An absent member gives an empty optional, one of another type an error;
 * required_text alone makes absence an error too.
 */
#include "mcp/tools/args.h"

#include <boost/json/object.hpp>

namespace rovedizi::mcp::tools {

std::expected<void, ArgError> Args::require_object() const {
  if (value_.is_object() || value_.is_null()) return {};
  return std::unexpected(ArgError::not_a_map(value_));
}

// The pointer leads into the caller's JSON value, which Args holds by reference, so it is good
// only while that value lives unchanged.
const boost::json::value* Args::member(std::string_view key) const {
  if (!value_.is_object()) return nullptr;
  const auto* found = value_.as_object().if_contains(key);
  return found && !found->is_null() ? found : nullptr;
}

std::expected<std::optional<std::string>, ArgError> Args::text(std::string_view key) const {
  if (auto object = require_object(); !object) return std::unexpected(object.error());
  const auto* found = member(key);
  if (!found) return std::nullopt;
  if (!found->is_string())
    return std::unexpected(ArgError::wrong_member(std::string(key), *found, "a string"));
  return std::string(found->as_string());
}

std::expected<std::string, ArgError> Args::required_text(std::string_view key) const {
  auto found = text(key);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(ArgError::missing_field(std::string(key)));
  return **found;
}

std::expected<std::optional<std::uint64_t>, ArgError> Args::unsigned_number(
    std::string_view key) const {
  if (auto object = require_object(); !object) return std::unexpected(object.error());
  const auto* found = member(key);
  if (!found) return std::nullopt;
  if (found->is_uint64()) return found->as_uint64();
  // The parser stores integers that fit as signed 64-bit, so a plain 5 arrives here and not above.
  // -1 and 5.0 fall through to the error.
  if (found->is_int64() && found->as_int64() >= 0)
    return static_cast<std::uint64_t>(found->as_int64());
  return std::unexpected(
      ArgError::wrong_member(std::string(key), *found, "a non-negative integer"));
}

std::expected<std::optional<bool>, ArgError> Args::boolean(std::string_view key) const {
  if (auto object = require_object(); !object) return std::unexpected(object.error());
  const auto* found = member(key);
  if (!found) return std::nullopt;
  if (!found->is_bool())
    return std::unexpected(ArgError::wrong_member(std::string(key), *found, "a boolean"));
  return found->as_bool();
}

std::expected<std::optional<boost::json::array>, ArgError> Args::array(std::string_view key) const {
  if (auto object = require_object(); !object) return std::unexpected(object.error());
  const auto* found = member(key);
  if (!found) return std::nullopt;
  if (!found->is_array())
    return std::unexpected(ArgError::wrong_member(std::string(key), *found, "a sequence"));
  return found->as_array();
}

}  // namespace rovedizi::mcp::tools

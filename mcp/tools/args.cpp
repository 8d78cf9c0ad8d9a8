#include "mcp/tools/args.h"

#include <boost/json/object.hpp>

#include "util/json_write.h"

namespace rovedizi::mcp::tools {

namespace {

std::string describe(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::string:
      return "string " + util::json_compact(value);
    case boost::json::kind::bool_:
      return std::string("boolean `") + (value.as_bool() ? "true" : "false") + "`";
    case boost::json::kind::array:
      return "a sequence";
    case boost::json::kind::object:
      return "a map";
    case boost::json::kind::null:
      return "null";
    default:
      return "number " + util::json_compact(value);
  }
}

std::string wrong(std::string_view key, const boost::json::value& value, std::string_view wanted) {
  return "invalid type: " + describe(value) + ", expected " + std::string(wanted) + " for `" +
         std::string(key) + "`";
}

}  // namespace

std::expected<void, std::string> Args::require_object() const {
  if (value_.is_object() || value_.is_null()) return {};
  return std::unexpected("invalid type: " + describe(value_) + ", expected a map");
}

const boost::json::value* Args::member(std::string_view key) const {
  if (!value_.is_object()) return nullptr;
  const auto* found = value_.as_object().if_contains(key);
  return found && !found->is_null() ? found : nullptr;
}

std::expected<std::optional<std::string>, std::string> Args::text(std::string_view key) const {
  if (auto object = require_object(); !object) return std::unexpected(object.error());
  const auto* found = member(key);
  if (!found) return std::nullopt;
  if (!found->is_string()) return std::unexpected(wrong(key, *found, "a string"));
  return std::string(found->as_string());
}

std::expected<std::string, std::string> Args::required_text(std::string_view key) const {
  auto found = text(key);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected("missing field `" + std::string(key) + "`");
  return **found;
}

std::expected<std::optional<std::uint64_t>, std::string> Args::unsigned_number(
    std::string_view key) const {
  if (auto object = require_object(); !object) return std::unexpected(object.error());
  const auto* found = member(key);
  if (!found) return std::nullopt;
  if (found->is_uint64()) return found->as_uint64();
  if (found->is_int64() && found->as_int64() >= 0)
    return static_cast<std::uint64_t>(found->as_int64());
  return std::unexpected(wrong(key, *found, "a non-negative integer"));
}

std::expected<std::optional<bool>, std::string> Args::boolean(std::string_view key) const {
  if (auto object = require_object(); !object) return std::unexpected(object.error());
  const auto* found = member(key);
  if (!found) return std::nullopt;
  if (!found->is_bool()) return std::unexpected(wrong(key, *found, "a boolean"));
  return found->as_bool();
}

std::expected<std::optional<boost::json::array>, std::string> Args::array(
    std::string_view key) const {
  if (auto object = require_object(); !object) return std::unexpected(object.error());
  const auto* found = member(key);
  if (!found) return std::nullopt;
  if (!found->is_array()) return std::unexpected(wrong(key, *found, "a sequence"));
  return found->as_array();
}

}  // namespace rovedizi::mcp::tools

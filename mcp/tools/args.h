#pragma once

// Readers of tool arguments: a member counts only with the JSON type the tool expects, and a
// member of the wrong type fails the call with an `ArgError` ("invalid arguments: " and its text).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "mcp/tools/records.h"

namespace rovedizi::mcp::tools {

class Args {
 public:
  explicit Args(const boost::json::value& value) : value_(value) {}
  // The arguments value must be an object (null counts as an empty one).
  std::expected<void, ArgError> require_object() const;
  std::expected<std::optional<std::string>, ArgError> text(std::string_view key) const;
  std::expected<std::string, ArgError> required_text(std::string_view key) const;
  std::expected<std::optional<std::uint64_t>, ArgError> unsigned_number(std::string_view key) const;
  std::expected<std::optional<bool>, ArgError> boolean(std::string_view key) const;
  std::expected<std::optional<boost::json::array>, ArgError> array(std::string_view key) const;

 private:
  const boost::json::value* member(std::string_view key) const;
  const boost::json::value& value_;
};

}  // namespace rovedizi::mcp::tools

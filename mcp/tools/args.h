#pragma once

// Readers of tool arguments: a member counts only with the JSON type the tool expects, and a
// member of the wrong type fails the call with "invalid arguments: " and the complaint.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace rovedizi::mcp::tools {

class Args {
 public:
  explicit Args(const boost::json::value& value) : value_(value) {}
  // The arguments value must be an object (null counts as an empty one).
  std::expected<void, std::string> require_object() const;
  std::expected<std::optional<std::string>, std::string> text(std::string_view key) const;
  std::expected<std::string, std::string> required_text(std::string_view key) const;
  std::expected<std::optional<std::uint64_t>, std::string> unsigned_number(
      std::string_view key) const;
  std::expected<std::optional<bool>, std::string> boolean(std::string_view key) const;
  std::expected<std::optional<boost::json::array>, std::string> array(std::string_view key) const;

 private:
  const boost::json::value* member(std::string_view key) const;
  const boost::json::value& value_;
};

}  // namespace rovedizi::mcp::tools

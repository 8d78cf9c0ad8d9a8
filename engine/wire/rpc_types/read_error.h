#pragma once

// The reading failure of a params record and the fixed texts it is built from. The caller sees
// "bad params: " followed by the message.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace rovedizi::rpc_types {

struct ParamsError {
  std::string message;
  bool operator==(const ParamsError&) const = default;
};

ParamsError invalid_type(const boost::json::value& found, std::string_view expected);
ParamsError invalid_value(const boost::json::value& found, std::string_view expected);
// "invalid value: {unexpected}, expected {expected}" with a ready-made unexpected part.
ParamsError invalid_value_text(std::string_view unexpected, std::string_view expected);
ParamsError invalid_length(std::size_t length, std::string_view expected);
ParamsError missing_field(std::string_view key);
ParamsError duplicate_field(std::string_view key);
ParamsError unknown_variant(std::string_view word, std::span<const std::string_view> words);
ParamsError unknown_field(std::string_view key, std::span<const std::string_view> keys);

// "struct Name", "struct Name with 1 element", "struct Name with 4 elements".
std::string struct_expected(std::string_view record_name);
std::string struct_with_elements(std::string_view record_name, std::size_t fields);

// Text in double quotes with JSON's backslash escapes, as error texts quote given strings.
std::string quoted(std::string_view text);

}  // namespace rovedizi::rpc_types

#pragma once

// Writing a result record as JSON text.
//
// `write_result<T>` writes any described result record (or list, map, optional text, tagged
// union) straight into text: keys in declaration order, each field's absent-value style
// (fields.h), enum words, numbers (NaN and infinities as null), date-times as RFC 3339 UTC text
// and bytes as Base64. Text that is not well-formed UTF-8 is written with each malformed byte
// replaced by U+FFFD, so the result is always valid text. It never changes the value, so it may
// run again on the same result. Record groups instantiate it in their own translation units.
//
// A value the writer cannot represent (a map key that is not text) gives the SerializeError, which
// the caller answers as "serialize response: " and the message; a stream producer ends its stream.

#include <expected>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace rovedizi::rpc_types {

struct SerializeError {
  std::string message;
  bool operator==(const SerializeError&) const = default;
};

// "serialize response: " + message.
std::string serialize_error_text(const SerializeError& error);
// The same text, by which an engine error that keeps a SerializeError shows it.
inline std::string to_string(const SerializeError& error) {
  return serialize_error_text(error);
}

template <class T>
std::expected<std::string, SerializeError> write_result(const T& result);

// Parses written result text back into a value, for callers that need the reply as a JSON value.
boost::json::value result_value(std::string_view written);

}  // namespace rovedizi::rpc_types

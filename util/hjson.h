#pragma once

// A reader of Hjson, the relaxed JSON of hand-written configuration: "#", "//" and "/* */"
// comments, optional and trailing commas, unquoted keys, quoteless strings (to the end of the
// line), single-quoted and ''' multi-line strings. Plain JSON reads unchanged. The whole text
// must be one value apart from white space and comments. Pure and thread-safe.

#include <expected>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace rovedizi::util {

// The value, or a lower-case message with the line and column of the fault.
std::expected<boost::json::value, std::string> hjson_parse(std::string_view text);

}  // namespace rovedizi::util

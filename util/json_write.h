#pragma once

// JSON text out of Boost.JSON values, in the form the engine's peers print.
//
// - Object keys keep their insertion order.
// - Integers (int64, uint64) print as integers.
// - Doubles print as the shortest text that reads back to the same double, laid out like
//   the peers' writers: "0.1", "100.0", "2.0", "-0.0", "1e300", "5e-324", "1.5e-7". A double
//   always stays recognisable as a double: an integral double keeps its ".0". Numbers from
//   1e-5 up to below 1e16 print in plain decimal, others in exponent form with no "+" and
//   no leading zeros in the exponent. NaN and infinities are not JSON and print as null.
// - Strings escape '"', '\\', and control characters (\b \f \n \r \t by name, the rest as
//   \u00xx); "/" and non-ASCII UTF-8 pass through unchanged.
//
// All functions are pure and thread-safe.

#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace rovedizi::util {

// The compact form: no whitespace at all.
std::string json_compact(const boost::json::value& value);

// The pretty form: 2-space indent, `"key": value`, one member or element per line, and an
// empty object or array as `{}` or `[]` on one line. No trailing newline.
std::string json_pretty(const boost::json::value& value);

// Appends the compact form of `value` to `out`.
void json_append(std::string& out, const boost::json::value& value);

// Appends `text` as a quoted, escaped JSON string. `text` is taken as UTF-8 and passed through.
void json_append_string(std::string& out, std::string_view text);

// Appends `number` as described above (null for NaN and infinities).
void json_append_double(std::string& out, double number);

}  // namespace rovedizi::util

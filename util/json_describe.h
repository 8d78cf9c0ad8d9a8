// How a JSON value of the wrong shape is named inside the readers' error texts:
// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
// "sequence", "map". Pure and thread-safe.
#pragma once

#include <boost/json/value.hpp>

#include <string>

namespace rovedizi::util {

std::string describe_json_value(const boost::json::value& value);

}  // namespace rovedizi::util

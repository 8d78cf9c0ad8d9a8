#pragma once

// The automation definition as the RPC params carry it. Until the automation store reads it into
// its typed form, the definition is kept as the JSON object the caller sent; its reader refuses
// anything that is not an object.

#include <expected>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace rovedizi::automations {

struct Automation {
  boost::json::object definition;

  // The definition from a JSON value, or the reading message ("invalid type: ..., expected
  // struct Automation").
  static std::expected<Automation, std::string> read_json(const boost::json::value& value);
};

}  // namespace rovedizi::automations

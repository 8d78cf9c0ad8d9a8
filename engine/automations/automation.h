#pragma once

// The automation definition as the RPC params carry it. Until the automation store reads it into
// its typed form, the definition is kept as the JSON object the caller sent.

#include <boost/json/object.hpp>

namespace rovedizi::automations {

struct Automation {
  boost::json::object definition;
};

}  // namespace rovedizi::automations

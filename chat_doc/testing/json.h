#pragma once

// JSON texts in and out of the tests that read and write chat-document values.

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "util/json_read.h"
#include "util/json_write.h"

namespace rovedizi::chat_doc::testing {

// The value of a JSON text the test knows to be well formed.
inline boost::json::value parse(std::string_view text) {
  return util::json_parse(text).value();
}

// The compact text of a value.
inline std::string compact(const boost::json::value& value) {
  return util::json_compact(value);
}

}  // namespace rovedizi::chat_doc::testing

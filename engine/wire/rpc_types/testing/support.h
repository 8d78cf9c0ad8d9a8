#pragma once

// Helpers of the record tests: parse a JSON text and read or write it.

#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "engine/wire/rpc_types/read_params.h"
#include "engine/wire/rpc_types/write_result.h"

namespace rovedizi::rpc_types::testing {

inline boost::json::value json(std::string_view text) {
  return boost::json::parse(text);
}

// The reading message of `params`, or "ok" when the record reads.
template <class T>
std::string read_message(std::string_view params) {
  auto read = read_params<T>(json(params));
  return read ? std::string("ok") : read.error().message;
}

template <class T>
T read_ok(std::string_view params) {
  return read_params<T>(json(params)).value();
}

template <class T>
std::string written(const T& result) {
  auto text = write_result(result);
  return text ? *text : "error: " + text.error().message;
}

struct ReadCase {
  std::string_view params;
  std::string_view message;  // "ok" when the read succeeds
};

}  // namespace rovedizi::rpc_types::testing

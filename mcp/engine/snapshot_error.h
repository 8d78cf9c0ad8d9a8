#pragma once

// Why the first item of a Watch stream, or this engine's device id, could not be had: no item in
// time, a stream that ended first, or an item or reply that does not read. `to_string`
// (lookups.cpp) writes every text.

#include <cstdint>
#include <optional>
#include <string>

#include "util/json_error.h"

namespace rovedizi::mcp::engine {

struct SnapshotError {
  enum class Case : std::uint8_t {
    Late,        // no item within `seconds`
    EndedEarly,  // the stream ended before its first item
    Unreadable,  // the item's rows do not read: `rows`
    NoDeviceId,  // LocalDevice's reply holds no device id
  };
  Case which;
  std::string method;
  std::uint32_t seconds = 0;
  std::optional<util::JsonError> rows;
};

// "<method>: no snapshot within 15s", "<method>: stream ended before its first snapshot",
// "<method>: unexpected shape: <the rows' error>", "LocalDevice reply missing deviceId".
std::string to_string(const SnapshotError& error);

}  // namespace rovedizi::mcp::engine

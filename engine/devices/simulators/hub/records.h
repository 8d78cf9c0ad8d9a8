#pragma once

// The device hub's records as the engine reads them: the device list, an action's reply, and
// the state file `hub.json` a running hub leaves in the "simulators" folder. Keys not named are
// ignored; a key given twice is a parse error. Pure and thread-safe.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/wire/rpc_types/device_results.h"

namespace rovedizi::simulators {

using rpc_types::HubDevice;
using rpc_types::SimulatorPlatform;

struct HubError {
  std::string message;
  std::optional<std::string> error;
};

struct HubDeviceList {
  std::vector<HubDevice> simulators;
  std::vector<HubDevice> emulators;
  std::vector<HubError> errors;
};

struct HubActionResult {
  bool ok = false;
  std::optional<std::string> id;
  std::optional<std::string> serial;
  std::optional<std::string> error;
  std::vector<HubError> errors;
};

struct HubStateFile {
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  std::string entry;
};

// The error text names what failed ("missing field `id`", the parser's position).
std::expected<HubDeviceList, std::string> read_device_list(std::string_view text);
std::expected<HubActionResult, std::string> read_action_result(std::string_view text);
// The object {"pid", "port", "entry"} or the array [pid, port, entry].
std::expected<HubStateFile, std::string> read_state_file(std::string_view text);
// Compact, keys in the order pid, port, entry.
std::string write_state_file(const HubStateFile& state);

}  // namespace rovedizi::simulators

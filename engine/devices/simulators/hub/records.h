#pragma once

// The device hub's records as the engine reads them: the device list, an action's reply, and
// the state file `hub.json` a running hub leaves in the "simulators" folder. Keys not named are
// ignored; a key given twice is a parse error. Pure and thread-safe.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/wire/rpc_types/device_results.h"
#include "util/json_error.h"
#include "util/json_read.h"

namespace rovedizi::simulators {

using rpc_types::HubDevice;
using rpc_types::SimulatorPlatform;

// One entry of the hub's "errors" list.
struct HubError {
  std::string message;
  std::optional<std::string> error;
  bool operator==(const HubError&) const = default;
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

// Why a hub record does not read: the text is no JSON (the reader's error, with the parser's
// position), a field does not read (the record reader's error, naming the key or the value), or
// the state file's array does not hold three elements.
struct HubRecordError {
  enum class Case { NotJson, BadField, StateLength };
  Case which = Case::BadField;
  std::variant<std::monostate, util::JsonReadError, util::JsonError> cause;

  static HubRecordError not_json(util::JsonReadError error) {
    return {Case::NotJson, std::move(error)};
  }
  static HubRecordError bad_field(util::JsonError error) {
    return {Case::BadField, std::move(error)};
  }
  static HubRecordError state_length() { return {Case::StateLength, std::monostate{}}; }
};

// The reader's message ("missing field `id`", the parser's position), or "invalid length,
// expected 3 elements".
std::string to_string(const HubRecordError& error);

std::expected<HubDeviceList, HubRecordError> read_device_list(std::string_view text);
std::expected<HubActionResult, HubRecordError> read_action_result(std::string_view text);
// The object {"pid", "port", "entry"} or the array [pid, port, entry].
std::expected<HubStateFile, HubRecordError> read_state_file(std::string_view text);
// Compact, keys in the order pid, port, entry.
std::string write_state_file(const HubStateFile& state);
// The recorded pid as one process a signal may go to: none for 0 and 1 (no hub, or init) and for
// a value past the largest pid, which as a signed pid would name a process group or, as -1,
// every process of the user.
std::optional<pid_t> hub_process(const HubStateFile& state);

}  // namespace rovedizi::simulators

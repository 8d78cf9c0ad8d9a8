#pragma once

// The pure rules of the simulators service: text cutting, the emulator's
// virtual-device list, the device order and lookup, the hub's noise and action error texts.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/devices/simulators/hub/records.h"

namespace rovedizi::simulators {

// The text itself when it fits `limit` bytes, else its longest prefix of at most limit - 1
// bytes that ends on a character boundary, followed by "…".
std::string truncate_text(std::string_view text, std::size_t limit);

// The names in `emulator -list-avds` output: trimmed lines that are not empty, do not begin with
// "INFO" and hold no space.
std::vector<std::string> parse_avd_names(std::string_view output);

// iOS before Android, booted first, then by lower-cased name (bytes, a prefix first).
bool device_order(const HubDevice& a, const HubDevice& b);
void sort_devices(std::vector<HubDevice>& devices);

// A device of `platform` whose id equals `query`, else the first whose name equals it with ASCII
// letters compared without case.
std::optional<HubDevice> find_device(SimulatorPlatform platform, std::string_view query,
                                     const std::vector<HubDevice>& devices);

// The hub's error for a simulator folder without a device file.
bool is_coresimulator_noise(const HubError& error);

// "error", then each entry's message and error, trimmed, empty ones dropped, joined by a blank
// line, cut to 2,000 bytes.
std::string action_error_text(const HubActionResult& result);

}  // namespace rovedizi::simulators

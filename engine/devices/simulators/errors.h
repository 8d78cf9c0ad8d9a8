#pragma once

// The simulators service's failures: four kinds, each with its fixed text.

#include <string>
#include <system_error>
#include <variant>

#include "engine/wire/rpc_types/terminal_params.h"

namespace rovedizi::simulators {

using rpc_types::SimulatorPlatform;

struct SimulatorError {
  struct HubOff {};
  struct AgentAccessOff {};
  struct NotFound {
    SimulatorPlatform platform = SimulatorPlatform::ios;
    std::string query;
  };
  // The settings file could not be written.
  struct SettingsUnsaved {
    std::error_code error;
  };
  struct Other {
    std::string text;
  };
  std::variant<HubOff, AgentAccessOff, NotFound, SettingsUnsaved, Other> value;

  static SimulatorError other(std::string text) { return {Other{std::move(text)}}; }
  bool is_hub_off() const { return std::holds_alternative<HubOff>(value); }
};

// "iOS" or "Android".
std::string display_name(SimulatorPlatform platform);

// The text the RPC error carries; a SettingsUnsaved is "could not save device settings: " and
// the system's message.
std::string to_string(const SimulatorError& error);

}  // namespace rovedizi::simulators

#pragma once

// The simulators service's failures: four kinds, each with its fixed text.

#include <string>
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
  struct Other {
    std::string text;
  };
  std::variant<HubOff, AgentAccessOff, NotFound, Other> value;

  static SimulatorError other(std::string text) { return {Other{std::move(text)}}; }
  bool is_hub_off() const { return std::holds_alternative<HubOff>(value); }
};

// "iOS" or "Android".
std::string display_name(SimulatorPlatform platform);

// The text the RPC error carries.
std::string error_message(const SimulatorError& error);

}  // namespace rovedizi::simulators

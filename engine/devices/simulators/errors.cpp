#include "engine/devices/simulators/errors.h"

#include <fmt/format.h>

#include "util/overloaded.h"

namespace rovedizi::simulators {

std::string display_name(SimulatorPlatform platform) {
  return platform == SimulatorPlatform::ios ? "iOS" : "Android";
}

std::string to_string(const SimulatorError& error) {
  return std::visit(
      util::Overloaded{
          [](const SimulatorError::HubOff&) -> std::string {
            return "The device hub is off. Turn it on in the Simulators side pane (Set up "
                   "simulators).";
          },
          [](const SimulatorError::AgentAccessOff&) -> std::string {
            return "Agent access to simulators is off. Ask the user to allow it in the "
                   "Simulators side pane (Set up simulators \u2192 Agent access).";
          },
          [](const SimulatorError::NotFound& e) {
            return fmt::format(
                "No {} simulator named or identified by {}. List simulators to see what exists.",
                display_name(e.platform), e.query);
          },
          [](const SimulatorError::SettingsUnsaved& e) {
            return "could not save device settings: " + e.error.message();
          },
          [](const SimulatorError::Other& e) { return e.text; },
      },
      error.value);
}

}  // namespace rovedizi::simulators

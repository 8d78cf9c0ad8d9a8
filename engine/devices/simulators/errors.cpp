/*
 * Turns the typed failures of the simulators service into the sentences shown to a user or an
 * agent. Each failure value already holds its facts, such as a device name, an HTTP status or a
 * lower error, and the functions here only place them in fixed wording. A failure to start the hub
 * has its own function, which the general one calls when it meets that case. Nothing is stored or
 * logged, so the same value gives the same text.
 */
#include "engine/devices/simulators/errors.h"

#include <fmt/format.h>

#include "util/http/status.h"
#include "util/overloaded.h"

namespace rovedizi::simulators {

// Anything other than iOS is called Android, so a further platform would need its own branch here.
std::string display_name(SimulatorPlatform platform) {
  return platform == SimulatorPlatform::ios ? "iOS" : "Android";
}

std::string to_string(const HubStartError& error) {
  using Case = HubStartError::Case;
  // Empty when no lower error was stored. The two cases that use it are meant to be built with
  // harness_failed, which fills it; `of` does not.
  const std::string lower = error.harness ? error.harness->to_string() : std::string();
  // Without a default label a compiler can warn about a case that is added but not handled. The
  // empty string after the switch serves a value outside the enumerators.
  switch (error.which) {
    case Case::NpmMissing:
      return "The device hub installs with npm, which was not found. Install Node.js (it "
             "includes npm), then try again.";
    case Case::InstallFailed:
      return "Installing the device hub failed: " + lower;
    case Case::FolderUnmade:
      return "could not create " + error.folder.string() + ": " + error.os.message();
    case Case::NodeMissing:
      return lower;
    case Case::PortUnreserved:
      return "could not reserve a loopback port: " + error.reason;
    case Case::NotStarted:
      return "could not start the device hub: " + error.os.message();
    case Case::ExitedEarly:
      return "the device hub exited before it was ready";
    case Case::TurnedOff:
      return "The device hub is off.";
    case Case::NoAnswer:
      // The number is plain text here, so it must be changed together with kReadyLimit in
      // lifecycle.cpp.
      return "the device hub did not answer within 30 seconds";
  }
  return {};
}

std::string to_string(const SimulatorError& error) {
  using Step = SimulatorError::ActionRefused::Step;
  return std::visit(
      util::Overloaded{
          [](const SimulatorError::HubOff&) -> std::string {
            // std::visit needs one return type from all handlers, so those that return a bare
            // literal spell out std::string.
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
          [](const SimulatorError::NotRunning& e) {
            return e.device + " is not running. Open it first.";
          },
          [](const HubStartError& e) { return to_string(e); },
          [](const SimulatorError::HubSilent& e) {
            return "The device hub did not answer: " + e.failure.message;
          },
          [](const SimulatorError::ListRefused& e) {
            return "The device hub could not list devices (" + util::http::status_text(e.status) +
                   ").";
          },
          [](const SimulatorError::ListUnread& e) {
            return "Unexpected device list: " + to_string(e.error);
          },
          [](const SimulatorError::ReplyUnread& e) {
            // The reply was already trimmed and cut to 500 by hub_action, so it goes in whole.
            return "The device hub answered " + util::http::status_text(e.status) + ": " + e.reply;
          },
          [](const SimulatorError::ActionRefused& e) -> std::string {
            switch (e.step) {
              case Step::Boot:
                // With no reason from the hub the sentence ends after "start", so no colon is left
                // hanging.
                return e.why.empty() ? e.device + " did not start."
                                     : e.device + " did not start: " + e.why;
              case Step::Stream:
                return "Could not stream " + e.device + ": " + e.why;
              case Step::Shutdown:
                return e.device + " did not shut down: " + e.why;
            }
            return {};
          },
          [](const SimulatorError::ScreenshotRefused& e) {
            return "Could not take a screenshot of " + e.device + " (" +
                   util::http::status_text(e.status) + "): " + e.reply;
          },
          [](const SimulatorError::ScreenshotUnread& e) {
            return "Could not read the screenshot: " + e.failure.message;
          },
      },
      error.value);
}

}  // namespace rovedizi::simulators

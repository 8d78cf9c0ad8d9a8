#pragma once

// The simulators service's failures, each with its fixed text: the switches that are off, a
// device that is not found or not running, the device hub that does not start, answer or
// read, and the hub's refusal of a device action. What a case names (the device, the hub's
// status and reply, the lower part's own error) travels in its fields and is written only by
// `to_string`.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "engine/devices/simulators/hub/records.h"
#include "engine/wire/rpc_types/terminal_params.h"
#include "harness/harness_error.h"
#include "util/http/types.h"

namespace rovedizi::simulators {

using rpc_types::SimulatorPlatform;

// Why the device hub did not start.
struct HubStartError {
  enum class Case {
    NpmMissing,      // "The device hub installs with npm, which was not found. ..."
    InstallFailed,   // "Installing the device hub failed: " and the install's error
    FolderUnmade,    // "could not create <folder>: " and the system's message
    NodeMissing,     // the launch program's search error
    PortUnreserved,  // "could not reserve a loopback port: " and the socket's reason
    NotStarted,      // "could not start the device hub: " and the system's message
    ExitedEarly,     // "the device hub exited before it was ready"
    TurnedOff,       // "The device hub is off." (turned off while it started)
    NoAnswer,        // "the device hub did not answer within 30 seconds"
  };
  Case which = Case::NoAnswer;
  std::optional<harness::HarnessError> harness;  // InstallFailed, NodeMissing
  std::error_code os;                            // FolderUnmade, NotStarted
  std::filesystem::path folder;                  // FolderUnmade
  std::string reason;                            // PortUnreserved

  static HubStartError of(Case which) { return {which, std::nullopt, {}, {}, {}}; }
  static HubStartError harness_failed(Case which, harness::HarnessError error) {
    return {which, std::move(error), {}, {}, {}};
  }
  static HubStartError os_failed(Case which, std::error_code error,
                                 std::filesystem::path folder = {}) {
    return {which, std::nullopt, error, std::move(folder), {}};
  }
  static HubStartError port_unreserved(std::string reason) {
    return {Case::PortUnreserved, std::nullopt, {}, {}, std::move(reason)};
  }
};

std::string to_string(const HubStartError& error);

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
  // The device is not booted, so there is nothing to look at.
  struct NotRunning {
    std::string device;
  };
  // The hub's HTTP call failed: the client's failure.
  struct HubSilent {
    util::http::Failure failure;
  };
  // The hub refused the device list with this status.
  struct ListRefused {
    long status = 0;
  };
  // The hub's device list does not read.
  struct ListUnread {
    HubRecordError error;
  };
  // The hub's device list broke off after its head: the client's failure.
  struct ListCutOff {
    util::http::Failure failure;
  };
  // An action's reply does not read: the status and the start of the reply's text.
  struct ReplyUnread {
    long status = 0;
    std::string reply;
  };
  // The hub refused a device action; `why` is the hub's own account of it, maybe empty.
  struct ActionRefused {
    enum class Step { Boot, Stream, Shutdown };
    Step step = Step::Boot;
    std::string device;
    std::string why;
  };
  // The hub refused the screenshot: its status and the start of its reply.
  struct ScreenshotRefused {
    std::string device;
    long status = 0;
    std::string reply;
  };
  // The hub answered the screenshot but its image broke off: the client's failure.
  struct ScreenshotUnread {
    util::http::Failure failure;
  };
  std::variant<HubOff, AgentAccessOff, NotFound, SettingsUnsaved, NotRunning, HubStartError,
               HubSilent, ListRefused, ListUnread, ListCutOff, ReplyUnread, ActionRefused,
               ScreenshotRefused, ScreenshotUnread>
      value;
};

// "iOS" or "Android".
std::string display_name(SimulatorPlatform platform);

// The text the RPC error carries; a SettingsUnsaved is "could not save device settings: " and
// the system's message.
std::string to_string(const SimulatorError& error);

}  // namespace rovedizi::simulators

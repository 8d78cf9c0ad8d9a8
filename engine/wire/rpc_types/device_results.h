#pragma once

// Results of remote access, the simulators and computer use, and the keys AddRemoteHost reads.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "engine/wire/rpc_types/fields.h"
#include "engine/wire/rpc_types/terminal_params.h"
#include "engine/wire/rpc_types/wire_words.h"

namespace rovedizi::rpc_types {

// RemoteStatus and SetRemoteAccess.
struct RemoteAccessStatus {
  bool enabled = false;
  std::string bind;  // the bind mode's display text: a word or an IP address
  std::uint16_t port = 0;
  bool listening = false;
  std::vector<std::string> addresses;
  OrNull<std::string> fingerprint;
  bool tailnet = false;
  bool advertised = false;
  Omitted<std::string> error;
};

// BeginPairing. expiresAt is Unix seconds, 300 after the offer was opened.
struct PairingOffer {
  static constexpr std::uint64_t kLifetimeSeconds = 300;
  std::string uri;
  std::string code;
  std::uint64_t expiresAt = 0;
};

// AddRemoteHost names the computer by one of these keys (others are ignored), or by the same
// three values as an array in this order.
struct AddRemoteHostParams {
  static constexpr std::string_view record_name = "AddRemoteHostParams";
  Optional<std::string> link;
  Optional<std::string> code;
  Optional<std::string> address;
};

// RemoveRemoteHost: the paired computer to forget.
struct RemoveRemoteHostParams {
  static constexpr std::string_view record_name = "RemoveRemoteHostParams";
  std::string hostId;
};

// Simulators.

struct HubDevice {
  std::string id;
  std::string name;
  SimulatorPlatform platform = SimulatorPlatform::ios;
  std::string version;
  bool booted = false;
  bool physical = false;
};

struct SimulatorSettings {
  bool enabled = false;
  bool agentAccess = false;
  bool onboardingCompleted = false;
};

struct PlatformStatus {
  SimulatorPlatform platform = SimulatorPlatform::ios;
  bool available = false;
  Omitted<std::string> reason;
};

enum class HubState { stopped, installing, starting, ready, failed };
ROVEDIZI_WIRE_WORDS(HubState, "stopped", "installing", "starting", "ready", "failed")

struct HubEndpoint {
  std::string origin;
  std::string token;  // generated at run time by the device hub setup
};

struct SimulatorOpened {
  std::string deviceId;
  SimulatorPlatform platform = SimulatorPlatform::ios;
  Omitted<std::string> caller;
  std::uint64_t seq = 0;
};

// SimulatorsStatus, ConfigureSimulators and each WatchSimulators item.
struct SimulatorsState {
  SimulatorSettings settings;
  std::vector<PlatformStatus> platforms;
  HubState hub = HubState::stopped;
  bool hubInstalled = false;
  std::string hubVersion;
  Omitted<std::string> detail;
  std::vector<HubDevice> simulators;
  bool listed = false;
  Omitted<std::string> warning;
  std::vector<std::string> busy;
  Omitted<HubEndpoint> endpoint;
  Omitted<SimulatorOpened> agentOpened;
};

// RefreshSimulators.
struct RefreshSimulatorsResult {
  std::vector<HubDevice> simulators;
};

// Computer use.

enum class CaptureKind { screen, zoom, app };
ROVEDIZI_WIRE_WORDS(CaptureKind, "screen", "zoom", "app")

enum class PermissionKind { screenRecording, accessibility };
ROVEDIZI_WIRE_WORDS(PermissionKind, "screenRecording", "accessibility")

struct CaptureFrame {
  std::uint64_t id = 0;
  CaptureKind kind = CaptureKind::screen;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes png;
};

struct PermissionEntry {
  PermissionKind kind = PermissionKind::screenRecording;
  bool granted = false;
};

// ComputerUseStatus, the Set methods and each WatchComputerUse item.
struct ComputerUseState {
  bool supported = false;
  bool enabled = false;
  OrNull<std::string> owner;
  bool busy = false;
  OrNull<std::string> lastAction;
  OrNull<std::string> lastNote;
  OrNull<CaptureFrame> frame;
  OrNull<std::string> app;
  bool personalData = false;
  bool clipboardSecrets = false;
  std::vector<PermissionEntry> permissions;
};

BOOST_DESCRIBE_STRUCT(RemoteAccessStatus, (),
                      (enabled, bind, port, listening, addresses, fingerprint, tailnet, advertised,
                       error))
BOOST_DESCRIBE_STRUCT(PairingOffer, (), (uri, code, expiresAt))
BOOST_DESCRIBE_STRUCT(AddRemoteHostParams, (), (link, code, address))
BOOST_DESCRIBE_STRUCT(RemoveRemoteHostParams, (), (hostId))
BOOST_DESCRIBE_STRUCT(HubDevice, (), (id, name, platform, version, booted, physical))
BOOST_DESCRIBE_STRUCT(SimulatorSettings, (), (enabled, agentAccess, onboardingCompleted))
BOOST_DESCRIBE_STRUCT(PlatformStatus, (), (platform, available, reason))
BOOST_DESCRIBE_STRUCT(HubEndpoint, (), (origin, token))
BOOST_DESCRIBE_STRUCT(SimulatorOpened, (), (deviceId, platform, caller, seq))
BOOST_DESCRIBE_STRUCT(SimulatorsState, (),
                      (settings, platforms, hub, hubInstalled, hubVersion, detail, simulators,
                       listed, warning, busy, endpoint, agentOpened))
BOOST_DESCRIBE_STRUCT(RefreshSimulatorsResult, (), (simulators))
BOOST_DESCRIBE_STRUCT(CaptureFrame, (), (id, kind, width, height, png))
BOOST_DESCRIBE_STRUCT(PermissionEntry, (), (kind, granted))
BOOST_DESCRIBE_STRUCT(ComputerUseState, (),
                      (supported, enabled, owner, busy, lastAction, lastNote, frame, app,
                       personalData, clipboardSecrets, permissions))

}  // namespace rovedizi::rpc_types

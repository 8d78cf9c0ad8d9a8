#pragma once

// Params of the terminal, project action and simulator methods.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "engine/wire/rpc_types/fields.h"
#include "engine/wire/rpc_types/wire_words.h"

namespace rovedizi::rpc_types {

enum class ActionIcon { play, test, lint, configure, build, debug };
ROVEDIZI_WIRE_WORDS(ActionIcon, "play", "test", "lint", "configure", "build", "debug")

enum class SimulatorPlatform { ios, android };
ROVEDIZI_WIRE_WORDS(SimulatorPlatform, "ios", "android")

// CloseTerminal.
struct TerminalIdParams {
  static constexpr std::string_view record_name = "TerminalIdParams";
  std::string terminalId;
};

struct OpenTerminalParams {
  static constexpr std::string_view record_name = "OpenTerminalParams";
  std::string chatId;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  Optional<std::string> cwd;
};

struct WriteTerminalParams {
  static constexpr std::string_view record_name = "WriteTerminalParams";
  std::string terminalId;
  std::string data;  // Base64 of the input bytes, or plain text
};

struct ResizeTerminalParams {
  static constexpr std::string_view record_name = "ResizeTerminalParams";
  std::string terminalId;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

struct SubscribeTerminalParams {
  static constexpr std::string_view record_name = "SubscribeTerminalParams";
  std::string terminalId;
  Optional<std::uint64_t> afterSeq;
};

struct RunProjectActionParams {
  static constexpr std::string_view record_name = "RunProjectActionParams";
  std::string spaceId;
  std::string chatId;
  std::string actionId;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

struct ListProjectActionsParams {
  static constexpr std::string_view record_name = "ListProjectActionsParams";
  std::string spaceId;
};

struct DeleteProjectActionParams {
  static constexpr std::string_view record_name = "DeleteProjectActionParams";
  std::string spaceId;
  std::string actionId;
};

struct ProjectActionDraft {
  static constexpr std::string_view record_name = "ProjectActionDraft";
  std::string name;
  std::string command;
  ActionIcon icon = ActionIcon::play;
  Defaulted<bool> runOnWorktreeCreate;
};

struct UpsertProjectActionParams {
  static constexpr std::string_view record_name = "UpsertProjectActionParams";
  std::string spaceId;
  Optional<std::string> actionId;  // not given: a new action
  ProjectActionDraft action;
};

struct TakeProjectActionSetupParams {
  static constexpr std::string_view record_name = "TakeProjectActionSetupParams";
  std::string chatId;
  std::string commandId;
};

// ConfigureSimulators: a setting not given stays as it is.
struct SettingsPatch {
  static constexpr std::string_view record_name = "SettingsPatch";
  MaybeNull<bool> enabled;
  MaybeNull<bool> agentAccess;
  MaybeNull<bool> onboardingCompleted;
};

// OpenSimulator, ShutdownSimulator, SimulatorScreenshot.
struct SimulatorDeviceParams {
  static constexpr std::string_view record_name = "DeviceParams";
  SimulatorPlatform platform = SimulatorPlatform::ios;
  std::string id;  // simulator UDID, emulator serial or device name
  Defaulted<bool> agent;
  Optional<std::string> caller;
};

// RefreshSimulators; null params read as agent false.
struct AgentParams {
  static constexpr std::string_view record_name = "AgentParams";
  static constexpr bool null_reads_as_empty = true;
  Defaulted<bool> agent;
};

BOOST_DESCRIBE_STRUCT(TerminalIdParams, (), (terminalId))
BOOST_DESCRIBE_STRUCT(OpenTerminalParams, (), (chatId, cols, rows, cwd))
BOOST_DESCRIBE_STRUCT(WriteTerminalParams, (), (terminalId, data))
BOOST_DESCRIBE_STRUCT(ResizeTerminalParams, (), (terminalId, cols, rows))
BOOST_DESCRIBE_STRUCT(SubscribeTerminalParams, (), (terminalId, afterSeq))
BOOST_DESCRIBE_STRUCT(RunProjectActionParams, (), (spaceId, chatId, actionId, cols, rows))
BOOST_DESCRIBE_STRUCT(ListProjectActionsParams, (), (spaceId))
BOOST_DESCRIBE_STRUCT(DeleteProjectActionParams, (), (spaceId, actionId))
BOOST_DESCRIBE_STRUCT(ProjectActionDraft, (), (name, command, icon, runOnWorktreeCreate))
BOOST_DESCRIBE_STRUCT(UpsertProjectActionParams, (), (spaceId, actionId, action))
BOOST_DESCRIBE_STRUCT(TakeProjectActionSetupParams, (), (chatId, commandId))
BOOST_DESCRIBE_STRUCT(SettingsPatch, (), (enabled, agentAccess, onboardingCompleted))
BOOST_DESCRIBE_STRUCT(SimulatorDeviceParams, (), (platform, id, agent, caller))
BOOST_DESCRIBE_STRUCT(AgentParams, (), (agent))

}  // namespace rovedizi::rpc_types

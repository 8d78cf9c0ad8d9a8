#pragma once

// Results of the harness, command, skill and agent-update methods, and of the agent-account and
// sign-in methods.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "engine/wire/rpc_types/fields.h"
#include "engine/wire/rpc_types/harness_kind_field.h"
#include "engine/wire/rpc_types/harness_params.h"
#include "engine/wire/rpc_types/wire_words.h"
#include "proto/run_settings.h"

namespace rovedizi::proto {
// The wire words of the shared reasoning levels, found by argument-dependent lookup.
[[maybe_unused]] constexpr auto wire_words(ReasoningEffort) {
  return kReasoningEffortWords;
}
}  // namespace rovedizi::proto

namespace rovedizi::rpc_types {

// A chat's or run's reasoning level (the shared protocol type), in value order.
using ReasoningEffort = proto::ReasoningEffort;

enum class SteeringMode { step_boundary, turn_boundary };
ROVEDIZI_WIRE_WORDS(SteeringMode, "step-boundary", "turn-boundary")

// ListHarnesses, SetHarnessEnabled and InstallHarness answer a bare array of these.
struct HarnessInfo {
  proto::HarnessKind id = kUnreadHarness;
  std::string name;
  bool supportsSteering = false;
  SteeringMode steeringMode = SteeringMode::step_boundary;  // from the turn-boundary flag alone
  std::vector<ReasoningEffort> reasoningLevels;
  bool installed = false;
  bool canInstall = false;
  Omitted<bool> enabled;
};

struct SlashCommand {
  std::string name;
  std::string description;
  Omitted<std::string> inputHint;
};

struct SkillCommand {
  std::string name;
  proto::HarnessKind harness = kUnreadHarness;
};

struct SkillInfo {
  std::string name;
  std::string path;
  std::string description;
  bool enabled = false;
  Omitted<SkillCommand> command;
};

// ListSkills answers null when the skills service has no list.
using SkillList = std::optional<std::vector<SkillInfo>>;

enum class UpdateSource { npm, homebrew, cargo, vendor, managed_by_rovedizi, unknown };
ROVEDIZI_WIRE_WORDS(UpdateSource, "npm", "homebrew", "cargo", "vendor", "managed-by-rovedizi",
                    "unknown")

enum class UpdatePhase {
  dormant,
  checking,
  current,
  available,
  waiting_for_idle,
  preparing,
  downloading,
  installing,
  verifying,
  updated,
  manual_action_required,
  failed
};
ROVEDIZI_WIRE_WORDS(UpdatePhase, "dormant", "checking", "current", "available", "waiting-for-idle",
                    "preparing", "downloading", "installing", "verifying", "updated",
                    "manual-action-required", "failed")

enum class UpdateErrorKind { check, install };
ROVEDIZI_WIRE_WORDS(UpdateErrorKind, "check", "install")

struct HarnessUpdateProgress {
  Omitted<std::uint64_t> completedBytes;
  Omitted<std::uint64_t> totalBytes;
  Omitted<std::string> message;
};

struct HarnessUpdateError {
  std::string message;
  bool retryable = false;
  UpdateErrorKind kind = UpdateErrorKind::check;
};

struct HarnessUpdateStatus {
  proto::HarnessKind harness = kUnreadHarness;
  Omitted<std::string> installedVersion;
  Omitted<std::string> latestVersion;
  Omitted<std::string> channel;
  UpdateSource source = UpdateSource::unknown;
  HarnessUpdatePolicy policy = HarnessUpdatePolicy::notify;
  UpdatePhase phase = UpdatePhase::dormant;
  Omitted<HarnessUpdateProgress> progress;
  Omitted<std::int64_t> checkedAt;  // as the update service records it
  Omitted<HarnessUpdateError> error;
  bool canApply = false;
  Omitted<std::string> manualCommand;
};

// Agent accounts.

enum class AuthKind { oauth, api_key };
ROVEDIZI_WIRE_WORDS(AuthKind, "oauth", "api-key")

struct AgentUsageWindow {
  std::string label;
  float usedFraction = 0;
  OrNull<std::chrono::system_clock::time_point> resetsAt;
};

struct AgentAccount {
  std::string id;
  proto::HarnessKind harness = kUnreadHarness;
  OrNull<std::string> email;
  OrNull<std::string> planLabel;
  bool active = false;
  std::vector<AgentUsageWindow> usageWindows;
  Omitted<std::int64_t> usageFetchedAt;  // as the agent-accounts service records it
  Omitted<std::string> usageError;
  Omitted<std::string> displayName;
  Omitted<std::string> organization;
  Omitted<AuthKind> authKind;
  bool switchable = false;
  Omitted<std::int64_t> savedAt;
  Omitted<std::string> provider;
};

struct AgentAccountWarning {
  proto::HarnessKind harness = kUnreadHarness;
  std::string message;
};

struct AgentAccountsSnapshot {
  std::vector<AgentAccount> accounts;
  std::vector<AgentAccountWarning> warnings;
};

enum class LoginMode { paste_code, browser };
ROVEDIZI_WIRE_WORDS(LoginMode, "paste-code", "browser")

enum class LoginStatus { pending, done, error };
ROVEDIZI_WIRE_WORDS(LoginStatus, "pending", "done", "error")

// StartAgentLogin and VaultConnectCodex.
struct AgentLoginStart {
  std::string loginId;
  std::string url;
  LoginMode mode = LoginMode::browser;
  Omitted<std::uint16_t> callbackPort;
};

struct AgentLoginPoll {
  LoginStatus status = LoginStatus::pending;
  Omitted<std::string> message;
  Omitted<std::string> url;
  Omitted<std::uint16_t> callbackPort;
};

struct RelayAgentLoginCallbackResult {
  std::uint16_t status = 0;
  Omitted<std::string> location;
};

BOOST_DESCRIBE_STRUCT(HarnessInfo, (),
                      (id, name, supportsSteering, steeringMode, reasoningLevels, installed,
                       canInstall, enabled))
BOOST_DESCRIBE_STRUCT(SlashCommand, (), (name, description, inputHint))
BOOST_DESCRIBE_STRUCT(SkillCommand, (), (name, harness))
BOOST_DESCRIBE_STRUCT(SkillInfo, (), (name, path, description, enabled, command))
BOOST_DESCRIBE_STRUCT(HarnessUpdateProgress, (), (completedBytes, totalBytes, message))
BOOST_DESCRIBE_STRUCT(HarnessUpdateError, (), (message, retryable, kind))
BOOST_DESCRIBE_STRUCT(HarnessUpdateStatus, (),
                      (harness, installedVersion, latestVersion, channel, source, policy, phase,
                       progress, checkedAt, error, canApply, manualCommand))
BOOST_DESCRIBE_STRUCT(AgentUsageWindow, (), (label, usedFraction, resetsAt))
BOOST_DESCRIBE_STRUCT(AgentAccount, (),
                      (id, harness, email, planLabel, active, usageWindows, usageFetchedAt,
                       usageError, displayName, organization, authKind, switchable, savedAt,
                       provider))
BOOST_DESCRIBE_STRUCT(AgentAccountWarning, (), (harness, message))
BOOST_DESCRIBE_STRUCT(AgentAccountsSnapshot, (), (accounts, warnings))
BOOST_DESCRIBE_STRUCT(AgentLoginStart, (), (loginId, url, mode, callbackPort))
BOOST_DESCRIBE_STRUCT(AgentLoginPoll, (), (status, message, url, callbackPort))
BOOST_DESCRIBE_STRUCT(RelayAgentLoginCallbackResult, (), (status, location))

}  // namespace rovedizi::rpc_types

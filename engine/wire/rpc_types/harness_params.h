#pragma once

// Params of the harness, model, agent-account, update, title and commit-credit methods.

#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "engine/wire/rpc_types/fields.h"
#include "engine/wire/rpc_types/harness_kind_field.h"
#include "engine/wire/rpc_types/wire_words.h"

namespace rovedizi::rpc_types {

enum class LimitResumeAction { cancel, resumeNow };
ROVEDIZI_WIRE_WORDS(LimitResumeAction, "cancel", "resumeNow")

enum class HarnessUpdatePolicy { notify, auto_when_idle, off };
ROVEDIZI_WIRE_WORDS(HarnessUpdatePolicy, "notify", "auto-when-idle", "off")

// ListModels, InstallHarness and CancelInstall (the last two ignore force).
struct ListModelsParams {
  static constexpr std::string_view record_name = "ListModelsParams";
  proto::HarnessKind harness = kUnreadHarness;
  Defaulted<bool> force;
};

// ListSkills and ListCommands.
struct DiscoveryParams {
  static constexpr std::string_view record_name = "Params";
  proto::HarnessKind harness = kUnreadHarness;
  Optional<std::string> chatId;
  Optional<std::string> spaceId;
  Optional<std::string> path;
};

struct SetHarnessEnabledParams {
  static constexpr std::string_view record_name = "SetHarnessEnabledParams";
  proto::HarnessKind harness = kUnreadHarness;
  bool enabled = false;
};

// The chat-title settings: params of SetTitleSettings and result of Get/SetTitleSettings, where
// both keys are always written (null when not chosen).
struct TitleSettings {
  static constexpr std::string_view record_name = "TitleSettings";
  Optional<proto::HarnessKind> harness;
  Optional<std::string> model;
};

struct CommitCreditParams {
  static constexpr std::string_view record_name = "Params";
  bool enabled = false;
};

struct LimitResumeParams {
  static constexpr std::string_view record_name = "LimitResumeParams";
  std::string chatId;
  LimitResumeAction action = LimitResumeAction::cancel;
};

// CheckHarnessUpdates (no harness: every family), ApplyHarnessUpdate, CancelHarnessUpdate.
struct HarnessUpdateParams {
  static constexpr std::string_view record_name = "HarnessUpdateParams";
  Optional<proto::HarnessKind> harness;
};

struct DismissHarnessUpdateParams {
  static constexpr std::string_view record_name = "DismissHarnessUpdateParams";
  proto::HarnessKind harness = kUnreadHarness;
  Optional<std::string> version;
};

struct SetHarnessUpdatePolicyParams {
  static constexpr std::string_view record_name = "SetHarnessUpdatePolicyParams";
  proto::HarnessKind harness = kUnreadHarness;
  HarnessUpdatePolicy policy = HarnessUpdatePolicy::notify;
};

struct StartAgentLoginParams {
  static constexpr std::string_view record_name = "StartAgentLoginParams";
  proto::HarnessKind harness = kUnreadHarness;
  Optional<std::string> requesterDeviceId;
  Optional<std::string> provider;
};

// PollAgentLogin and CancelAgentLogin.
struct LoginIdParams {
  static constexpr std::string_view record_name = "LoginIdParams";
  std::string loginId;
};

struct CompleteAgentLoginParams {
  static constexpr std::string_view record_name = "CompleteAgentLoginParams";
  std::string loginId;
  std::string code;
};

struct RelayAgentLoginCallbackParams {
  static constexpr std::string_view record_name = "Params";
  std::string loginId;
  std::string requesterDeviceId;
  std::string path;
};

struct ListAgentAccountsParams {
  static constexpr std::string_view record_name = "ListAgentAccountsParams";
  Optional<bool> forceUsage;
};

// ActivateAgentAccount and ForgetAgentAccount.
struct AgentAccountParams {
  static constexpr std::string_view record_name = "AgentAccountParams";
  proto::HarnessKind harness = kUnreadHarness;
  std::string accountId;
};

BOOST_DESCRIBE_STRUCT(ListModelsParams, (), (harness, force))
BOOST_DESCRIBE_STRUCT(DiscoveryParams, (), (harness, chatId, spaceId, path))
BOOST_DESCRIBE_STRUCT(SetHarnessEnabledParams, (), (harness, enabled))
BOOST_DESCRIBE_STRUCT(TitleSettings, (), (harness, model))
BOOST_DESCRIBE_STRUCT(CommitCreditParams, (), (enabled))
BOOST_DESCRIBE_STRUCT(LimitResumeParams, (), (chatId, action))
BOOST_DESCRIBE_STRUCT(HarnessUpdateParams, (), (harness))
BOOST_DESCRIBE_STRUCT(DismissHarnessUpdateParams, (), (harness, version))
BOOST_DESCRIBE_STRUCT(SetHarnessUpdatePolicyParams, (), (harness, policy))
BOOST_DESCRIBE_STRUCT(StartAgentLoginParams, (), (harness, requesterDeviceId, provider))
BOOST_DESCRIBE_STRUCT(LoginIdParams, (), (loginId))
BOOST_DESCRIBE_STRUCT(CompleteAgentLoginParams, (), (loginId, code))
BOOST_DESCRIBE_STRUCT(RelayAgentLoginCallbackParams, (), (loginId, requesterDeviceId, path))
BOOST_DESCRIBE_STRUCT(ListAgentAccountsParams, (), (forceUsage))
BOOST_DESCRIBE_STRUCT(AgentAccountParams, (), (harness, accountId))

}  // namespace rovedizi::rpc_types

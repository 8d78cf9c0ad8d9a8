#pragma once

// Params of remote access and pairing, automation integrations, the product account, cloud
// sessions, the credentials vault and GitHub connection, and the cloud machine's agent accounts.
// Records named "P" print that name in their reading errors.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/json/fwd.hpp>

#include "engine/wire/rpc_types/fields.h"
#include "engine/wire/rpc_types/harness_kind_field.h"
#include "engine/wire/rpc_types/read_error.h"
#include "engine/wire/rpc_types/wire_words.h"
#include "remote/link/bind_mode.h"
#include "remote/link/remote_scope.h"

namespace rovedizi::rpc_types {

enum class VaultProvider { codex, claude, github, anthropic_key, openai_key };
ROVEDIZI_WIRE_WORDS(VaultProvider, "codex", "claude", "github", "anthropic-key", "openai-key")

// A bind text read into a bind mode; other text fails with the bind mode's own message.
struct BindSetting {
  remote_link::BindMode mode;
  static std::expected<BindSetting, ParamsError> from_json(const boost::json::value& value);
};

// An array of access-scope words read as the set of the words named (repeats and order do not
// matter; an empty array is the empty set).
struct AccessScopes {
  remote_link::RemoteScopeSet scopes;
  static std::expected<AccessScopes, ParamsError> from_json(const boost::json::value& value);
};

struct SetRemoteAccessParams {
  static constexpr std::string_view record_name = "P";
  bool enabled = false;
  MaybeNull<BindSetting> bind;
  MaybeNull<std::uint16_t> port;
  Defaulted<bool> confirmAll;
};

struct UpdatePairedDeviceParams {
  static constexpr std::string_view record_name = "P";
  std::string deviceId;
  MaybeNull<std::string> name;
  MaybeNull<AccessScopes> scopes;
};

// ListRemoteAudit reads it only when the params are not null (null lists every device).
struct RemoteAuditParams {
  static constexpr std::string_view record_name = "P";
  Optional<std::string> deviceId;
};

struct ApprovePairingParams {
  static constexpr std::string_view record_name = "P";
  std::string requestId;
  AccessScopes scopes;
  Defaulted<bool> fingerprintConfirmed;
};

struct DeviceId {
  static constexpr std::string_view record_name = "DeviceId";
  std::string deviceId;
};

struct RequestId {
  static constexpr std::string_view record_name = "RequestId";
  std::string requestId;
};

struct IntegrationKeyParams {
  static constexpr std::string_view record_name = "P";
  std::string name;
  std::string apiKey;
};

struct IntegrationNameParams {
  static constexpr std::string_view record_name = "P";
  std::string name;
};

struct IntegrationPollParams {
  static constexpr std::string_view record_name = "P";
  Defaulted<bool> cancel;
};

struct RunToolsParams {
  static constexpr std::string_view record_name = "P";
  std::string chatId;
};

struct SignInCodeParams {
  static constexpr std::string_view record_name = "P";
  std::string code;
};

struct SelectOrgParams {
  static constexpr std::string_view record_name = "P";
  std::string organizationId;
};

struct CreateOrgParams {
  static constexpr std::string_view record_name = "P";
  std::string name;
};

// Cloud, vault and GitHub records: null params read as the empty object.

// CloudSessionWake, CloudSessionSleep, CloudSessionDelete.
struct CloudChatParams {
  static constexpr std::string_view record_name = "ChatParams";
  static constexpr bool null_reads_as_empty = true;
  std::string chatId;
};

struct FlowParams {
  static constexpr std::string_view record_name = "FlowParams";
  static constexpr bool null_reads_as_empty = true;
  std::string flowId;
};

struct UsageParams {
  static constexpr std::string_view record_name = "UsageParams";
  static constexpr bool null_reads_as_empty = true;
  Optional<std::string> from;
  Optional<std::string> to;
};

// VaultRevokeDevice.
struct VaultDeviceParams {
  static constexpr std::string_view record_name = "DeviceParams";
  static constexpr bool null_reads_as_empty = true;
  std::string deviceId;
};

struct PutKeyParams {
  static constexpr std::string_view record_name = "PutKeyParams";
  static constexpr bool null_reads_as_empty = true;
  VaultProvider provider = VaultProvider::codex;
  std::string key;
  Defaulted<std::vector<std::string>> authorizedDevices;
};

// VaultConnectClaude, VaultConnectCodex, GithubConnectStart.
struct DevicesParams {
  static constexpr std::string_view record_name = "DevicesParams";
  static constexpr bool null_reads_as_empty = true;
  Defaulted<std::vector<std::string>> authorizedDevices;
};

// VaultAuthorize, VaultDisconnect.
struct ProviderParams {
  static constexpr std::string_view record_name = "ProviderParams";
  static constexpr bool null_reads_as_empty = true;
  VaultProvider provider = VaultProvider::codex;
  Defaulted<std::vector<std::string>> authorizedDevices;
};

// Agent-account calls aimed at the cloud machine. ListAgentAccounts proceeds with forceUsage
// false when its params do not read.
struct ListParams {
  static constexpr std::string_view record_name = "ListParams";
  Optional<bool> forceUsage;
};

struct LoginParams {
  static constexpr std::string_view record_name = "LoginParams";
  std::string loginId;
};

struct StartParams {
  static constexpr std::string_view record_name = "StartParams";
  proto::HarnessKind harness = kUnreadHarness;
};

struct AccountParams {
  static constexpr std::string_view record_name = "AccountParams";
  proto::HarnessKind harness = kUnreadHarness;
  std::string accountId;
};

struct CompleteParams {
  static constexpr std::string_view record_name = "CompleteParams";
  std::string loginId;
  std::string code;
};

BOOST_DESCRIBE_STRUCT(SetRemoteAccessParams, (), (enabled, bind, port, confirmAll))
BOOST_DESCRIBE_STRUCT(UpdatePairedDeviceParams, (), (deviceId, name, scopes))
BOOST_DESCRIBE_STRUCT(RemoteAuditParams, (), (deviceId))
BOOST_DESCRIBE_STRUCT(ApprovePairingParams, (), (requestId, scopes, fingerprintConfirmed))
BOOST_DESCRIBE_STRUCT(DeviceId, (), (deviceId))
BOOST_DESCRIBE_STRUCT(RequestId, (), (requestId))
BOOST_DESCRIBE_STRUCT(IntegrationKeyParams, (), (name, apiKey))
BOOST_DESCRIBE_STRUCT(IntegrationNameParams, (), (name))
BOOST_DESCRIBE_STRUCT(IntegrationPollParams, (), (cancel))
BOOST_DESCRIBE_STRUCT(RunToolsParams, (), (chatId))
BOOST_DESCRIBE_STRUCT(SignInCodeParams, (), (code))
BOOST_DESCRIBE_STRUCT(SelectOrgParams, (), (organizationId))
BOOST_DESCRIBE_STRUCT(CreateOrgParams, (), (name))
BOOST_DESCRIBE_STRUCT(CloudChatParams, (), (chatId))
BOOST_DESCRIBE_STRUCT(FlowParams, (), (flowId))
BOOST_DESCRIBE_STRUCT(UsageParams, (), (from, to))
BOOST_DESCRIBE_STRUCT(VaultDeviceParams, (), (deviceId))
BOOST_DESCRIBE_STRUCT(PutKeyParams, (), (provider, key, authorizedDevices))
BOOST_DESCRIBE_STRUCT(DevicesParams, (), (authorizedDevices))
BOOST_DESCRIBE_STRUCT(ProviderParams, (), (provider, authorizedDevices))
BOOST_DESCRIBE_STRUCT(ListParams, (), (forceUsage))
BOOST_DESCRIBE_STRUCT(LoginParams, (), (loginId))
BOOST_DESCRIBE_STRUCT(StartParams, (), (harness))
BOOST_DESCRIBE_STRUCT(AccountParams, (), (harness, accountId))
BOOST_DESCRIBE_STRUCT(CompleteParams, (), (loginId, code))

}  // namespace rovedizi::rpc_types

namespace rovedizi::remote_link {
ROVEDIZI_WIRE_WORDS(RemoteScope, "observe", "drive", "review", "workspace", "terminal", "admin")
}  // namespace rovedizi::remote_link

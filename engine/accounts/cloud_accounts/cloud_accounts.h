// The organization's Cloud as a machine of its own: the agent logins that the vault keeps for
// Cloud runs (Claude and Codex sign-ins and API keys) as that machine's accounts, and the
// sign-ins whose credential goes to the vault instead of this device (`VaultCredentialSink`).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/accounts/agent_accounts/accounts.h"
#include "engine/accounts/agent_accounts/logins/sign_in.h"
#include "engine/accounts/cloud_client/cloud_rpc.h"
#include "engine/accounts/cloud_client/edge_request.h"
#include "proto/harness_kind.h"
#include "rpc/service.h"

namespace rovedizi::cloud_accounts {

inline constexpr std::string_view kCloudOnly = "Cloud runs Codex and Claude Code only";
inline constexpr std::string_view kNotAMachine = "Cloud itself isn't a machine — open a session";
inline constexpr std::string_view kTurnCloudOn = "Turn Cloud on in Settings → Cloud first.";

// The Cloud itself ("cloud") or one of its machines ("cloud-…").
bool is_cloud_target(std::string_view target);

// Where a finished Claude or Codex sign-in goes: uploaded to the vault, authorized for
// `devices`. The provider is "claude" or "codex".
struct VaultCredentialSink {
  std::vector<std::string> devices;
  std::optional<cloud_client::CloudClient> client;
  std::string provider;
};

// Uploads one credential: Claude's {credential, profile} or its bare OAuth object, Codex's
// whole `auth.json`.
boost::asio::awaitable<std::expected<void, cloud_client::CloudError>> upload_credential(
    VaultCredentialSink sink, boost::json::value credential);

// The completion a vault sign-in hands its credential to.
agent_accounts::CodexLoginCompletion connect_completion(VaultCredentialSink sink);

// Whether `method` is one of the vault sign-ins (VaultConnectClaude, VaultConnectCodex).
bool is_vault_method(std::string_view method);
// VaultConnectClaude and VaultConnectCodex; an unknown-method error for any other name.
boost::asio::awaitable<rpc::RpcReply> vault_connect(
    agent_accounts::AgentAccountsPtr service, std::string method, boost::json::value params,
    std::optional<cloud_client::CloudClient> client);

// The agent-account methods asked of the Cloud itself; none for a method it does not answer.
boost::asio::awaitable<std::optional<rpc::RpcReply>> handle_account_rpc(
    agent_accounts::AgentAccountsPtr service, std::string method, boost::json::value params,
    std::optional<cloud_client::CloudClient> client);

// The ListHarnesses answer for a Cloud target from this engine's own list (a JSON array):
// Claude Code and Codex only, installed, enabled by the vault's usable connections.
boost::asio::awaitable<boost::json::array> cloud_harnesses(
    boost::json::array own, std::optional<cloud_client::CloudClient> client);

// A copy of `params` without `targetDeviceId` and `extra` keys.
boost::json::value strip_routing_keys(const boost::json::value& params,
                                      std::initializer_list<std::string_view> extra = {});

}  // namespace rovedizi::cloud_accounts

// Calls that name the organization's Cloud (or one of its machines) as their device: answered
// here on the Cloud's behalf, from the vault and this engine's own harnesses, since the Cloud is
// no engine that could answer them.
#include <boost/json.hpp>

#include "engine/accounts/cloud_accounts/cloud_accounts.h"
#include "engine/dispatch/cloud_target.h"
#include "engine/dispatch/engine_handles.h"
#include "engine/dispatch/engine_rpc.h"
#include "engine/dispatch/errors.h"
#include "engine/dispatch/method_sets.h"
#include "engine/dispatch/routing.h"
#include "engine/workspace_host/workspace_host.h"
#include "registry/sessions.h"

namespace rovedizi::dispatch {

namespace asio = boost::asio;
namespace json = boost::json;
using rpc::RpcClientError;
using rpc::RpcReply;

namespace {

// The target stands for the Cloud itself: "cloud", or a registry device that says so.
bool is_cloud_itself(EngineRpc& rpc, const std::string& target) {
  if (target == "cloud") return true;
  if (!rpc.core().host) return false;
  auto& shared = rpc.core().host->registry();
  std::lock_guard lock(shared.mutex);
  for (const auto& device : registry::list_devices(shared.replica)) {
    if (device.id != target) continue;
    for (const auto& capability : device.capabilities) {
      if (capability == "cloud-account") return true;
    }
  }
  return false;
}

std::optional<std::string> harness_of(const json::value& params) {
  if (!params.is_object()) return std::nullopt;
  const json::value* harness = params.as_object().if_contains("harness");
  if (!harness || !harness->is_string()) return std::nullopt;
  return std::string(harness->as_string());
}

}  // namespace

asio::awaitable<std::optional<RpcReply>> serve_cloud_target(std::shared_ptr<EngineRpc> rpc,
                                                            std::string target, std::string method,
                                                            json::value params) {
  const auto& core = rpc->core();
  const bool synced = core.profile.scope == workspace_host::WorkspaceScope::Synced;
  auto client = cloud_client::build_cloud_client(core.auth, synced);
  if (target == "cloud" && is_agent_account_method(method) && core.agent_accounts) {
    auto handling = cloud_accounts::handle_account_rpc(core.agent_accounts, method,
                                                       std::move(params), std::move(client));
    auto handled = co_await std::move(handling);
    if (handled) co_return handled;
    co_return std::nullopt;
  }
  if (method == "ListHarnesses") {
    auto listing = rpc->call(method, cloud_accounts::strip_routing_keys(params));
    RpcReply own = co_await std::move(listing);
    if (!own.is_value() || !std::get<0>(own.outcome).is_array()) co_return own;
    auto filtering =
        cloud_accounts::cloud_harnesses(std::get<0>(own.outcome).as_array(), std::move(client));
    json::array answer = co_await std::move(filtering);
    co_return RpcReply::value(std::move(answer));
  }
  if (method == "ListModels") {
    auto harness = harness_of(params);
    if (harness && *harness != "claude-code" && *harness != "codex") {
      co_return error_reply(EngineError::refused(std::string(cloud_accounts::kCloudOnly)));
    }
    auto listing = rpc->call(method, cloud_accounts::strip_routing_keys(params));
    co_return co_await std::move(listing);
  }
  const bool itself = is_cloud_itself(*rpc, target);
  if (itself && (method == "ListSkills" || method == "ListCommands")) {
    auto listing = rpc->call(
        method, cloud_accounts::strip_routing_keys(params, {"chatId", "spaceId", "path"}));
    co_return co_await std::move(listing);
  }
  if (itself) {
    co_return error_reply(EngineError::refused(std::string(cloud_accounts::kNotAMachine)));
  }
  co_return std::nullopt;
}

}  // namespace rovedizi::dispatch

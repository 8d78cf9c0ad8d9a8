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
#include "engine/error/method_map.h"
#include "engine/registry_replica/registry_replica.h"
#include "engine/wire/rpc_types/harness_params.h"
#include "engine/wire/rpc_types/read_params.h"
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

// A call for the Cloud, with the client that reaches it when this device may.
struct CloudTargetCall {
  std::shared_ptr<EngineRpc> rpc;
  std::string target;
  std::string method;
  json::value params;
  std::optional<cloud_client::CloudClient> client;
};

// The Cloud's harnesses: this engine's own, as far as the vault connects them.
asio::awaitable<std::optional<RpcReply>> list_harnesses(CloudTargetCall call) {
  auto listing = call.rpc->call(call.method, cloud_accounts::strip_routing_keys(call.params));
  RpcReply own = co_await std::move(listing);
  if (!own.is_value() || !std::get<0>(own.outcome).is_array()) co_return own;
  auto filtering =
      cloud_accounts::cloud_harnesses(std::get<0>(own.outcome).as_array(), std::move(call.client));
  json::array answer = co_await std::move(filtering);
  co_return RpcReply::value(std::move(answer));
}

// The models of a harness the Cloud runs, as this engine lists them.
asio::awaitable<std::optional<RpcReply>> list_models(CloudTargetCall call) {
  // Params that do not read are refused before the harness is looked at.
  if (auto read = rpc_types::read_params<rpc_types::ListModelsParams>(call.params); !read)
    co_return RpcReply::error(to_rpc_error(read.error()));
  auto harness = harness_of(call.params);
  if (harness && *harness != "claude-code" && *harness != "codex") {
    co_return error_reply(EngineError::refused(std::string(cloud_accounts::kCloudOnly)));
  }
  auto listing = call.rpc->call(call.method, cloud_accounts::strip_routing_keys(call.params));
  co_return co_await std::move(listing);
}

// Skills and commands of the Cloud itself, as this engine lists them without a checkout.
asio::awaitable<std::optional<RpcReply>> list_without_checkout(CloudTargetCall call) {
  if (!is_cloud_itself(*call.rpc, call.target)) co_return std::nullopt;
  auto listing = call.rpc->call(
      call.method, cloud_accounts::strip_routing_keys(call.params, {"chatId", "spaceId", "path"}));
  co_return co_await std::move(listing);
}

using CloudTargetHandler = asio::awaitable<std::optional<RpcReply>> (*)(CloudTargetCall);

using CloudTargetHandlers = engine::MethodMap<CloudTargetHandler>;

// The calls answered on the Cloud's behalf.
constexpr CloudTargetHandlers::Entry kCloudTargetHandlers[] = {
    {"ListHarnesses", &list_harnesses},
    {"ListModels", &list_models},
    {"ListSkills", &list_without_checkout},
    {"ListCommands", &list_without_checkout},
};
static_assert(rpc::holds_each_once(kCloudTargetHandlers));

}  // namespace

asio::awaitable<std::optional<RpcReply>> serve_cloud_target(std::shared_ptr<EngineRpc> rpc,
                                                            std::string target, std::string method,
                                                            json::value params) {
  const auto& core = rpc->core();
  const bool synced = core.profile.scope == registry_replica::WorkspaceScope::Synced;
  auto client = cloud_client::build_cloud_client(core.auth, synced);
  if (target == "cloud" && is_agent_account_method(method) && core.agent_accounts) {
    auto handling = cloud_accounts::handle_account_rpc(core.agent_accounts, method,
                                                       std::move(params), std::move(client));
    auto handled = co_await std::move(handling);
    if (handled) co_return handled;
    co_return std::nullopt;
  }
  if (const CloudTargetHandler* handler =
          engine::method_map_of<kCloudTargetHandlers>().find(method)) {
    CloudTargetCall call{rpc, target, std::move(method), std::move(params), std::move(client)};
    auto serving = (*handler)(std::move(call));
    auto served = co_await std::move(serving);
    if (served) co_return served;
  }
  if (is_cloud_itself(*rpc, target)) {
    co_return error_reply(EngineError::refused(std::string(cloud_accounts::kNotAMachine)));
  }
  co_return std::nullopt;
}

}  // namespace rovedizi::dispatch

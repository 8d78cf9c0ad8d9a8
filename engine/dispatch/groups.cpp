/*
 * Serves a call whose method-table row belongs to a group with its own serving part, and returns
 * nullopt for the rest so that the caller can go on. The row is looked up once, its step runs
 * first, and then the group picks a branch. Each branch that takes over the method or params ends
 * in a reply, so no later branch sees moved-from values.
 */
#include "engine/dispatch/groups.h"

#include "engine/accounts/auth/auth_handler.h"
#include "engine/accounts/cloud_accounts/cloud_accounts.h"
#include "engine/accounts/cloud_client/cloud_rpc.h"
#include "engine/accounts/credentials/github_repos.h"
#include "engine/accounts/credentials/hook.h"
#include "engine/chats/sessions/sessions_engine.h"
#include "engine/chats/voice/service.h"
#include "engine/devices/remote_host/remote_host.h"
#include "engine/devices/remote_peers/handlers.h"
#include "engine/dispatch/computer_use_entry.h"
#include "engine/dispatch/errors.h"
#include "engine/dispatch/simulators_entry.h"
#include "engine/wire/rpc_types/read_params.h"
#include "engine/wire/rpc_types/repo_params.h"
#include "rpc/method_table.h"

namespace rovedizi::dispatch {

// Takes its arguments by value, so the coroutine frame keeps them alive across each suspension. A
// nullopt does not hand the params back: a caller that continues needs its own copy.
boost::asio::awaitable<std::optional<rpc::RpcReply>> serve_group(EngineRpcPtr rpc,
                                                                 std::string method,
                                                                 boost::json::value params) {
  using rpc::RpcClientError;
  using rpc::RpcReply;
  using rpc::Served;
  const auto* row = rpc::find_method(method);
  if (!row) co_return std::nullopt;
  const Served served = row->served;
  // An account change ends every voice conversation first; the method is served after.
  if (row->step == rpc::GroupStep::account_change && rpc->core().voice)
    rpc->core().voice->end_voice_activity();
  // The handle is tested together with the group, so an engine without this part skips the branch
  // and reaches the shared refusal below.
  if (served == Served::remote_host && rpc->core().remote_host) {
    auto handled =
        remote_host::handle_rpc(rpc->core().remote_host, std::move(method), std::move(params));
    co_return co_await std::move(handled);
  }
  if (served == Served::remote_peers && rpc->peers()) {
    auto handled =
        remote_peers::handle_rpc(rpc->core().remote_peers, std::move(method), std::move(params));
    co_return co_await std::move(handled);
  }
  // Reached only when the matching part is absent, since both branches above return. A
  // remote_peers row with no peers, for example, is answered here and not as an unknown method.
  if (served == Served::remote_peers || served == Served::remote_host) {
    co_return error_reply(
        EngineError::refused("Remote access is only managed on the device itself"));
  }
  if (served == Served::product_account) {
    auto state = rpc->core().auth;
    // Without account state the call gets an error, not nullopt, so it never falls through to the
    // handler table.
    if (!state) co_return error_reply(EngineError::unavailable("auth unavailable"));
    auto handled = auth::handle_auth(state, method, std::move(params));
    co_return co_await std::move(handled);
  }
  if (served == Served::computer_use) {
    auto handled = handle_computer_use(std::move(method), std::move(params));
    co_return co_await std::move(handled);
  }
  if (served == Served::simulators) {
    auto handled = handle_simulators(std::move(method), std::move(params));
    co_return co_await std::move(handled);
  }
  // Both groups share one client, built anew for each call from the account state and whether the
  // profile's scope is Synced.
  if (served == Served::cloud || served == Served::edge_listing) {
    const auto& core = rpc->core();
    const bool synced = core.profile.scope == registry_replica::WorkspaceScope::Synced;
    auto client = cloud_client::build_cloud_client(core.auth, synced);
    // Vault methods are split off by name, before the GitHub listing and the general cloud path
    // get to see them.
    if (cloud_accounts::is_vault_method(method)) {
      auto connecting = cloud_accounts::vault_connect(core.agent_accounts, method,
                                                      std::move(params), std::move(client));
      co_return co_await std::move(connecting);
    }
    // A Cloud runner asks GitHub itself with its vault grant.
    auto hook = core.sessions ? std::dynamic_pointer_cast<credentials::CredentialsHook>(
                                    core.sessions->options().credentials)
                              : nullptr;
    // Both conditions are needed: the hook is null without sessions or when their credentials are
    // of another type, and the listing then goes through the cloud client like any other method.
    if (row->step == rpc::GroupStep::github_listing && hook) {
      auto read = rpc_types::read_params<rpc_types::ListGithubReposParams>(params);
      if (!read) co_return RpcReply::error(to_rpc_error(read.error()));
      std::optional<std::string> query = read->query;
      auto listing = credentials::list_github_repos(hook->state(), std::move(query));
      auto listed = co_await std::move(listing);
      if (!listed) co_return error_reply(EngineError::from(std::move(listed.error())));
      co_return RpcReply::value(boost::json::object{{"repos", std::move(*listed)}});
    }
    auto handling = cloud_client::handle_cloud_rpc(method, std::move(params), std::move(client));
    auto handled = co_await std::move(handling);
    co_return handled;
  }
  co_return std::nullopt;
}

}  // namespace rovedizi::dispatch

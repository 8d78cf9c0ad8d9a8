// The repository, branch, history and worktree methods: each reads its params record, runs the
// repositories handler on the core's repositories context and writes its typed result.
//
// What the handlers need of other services is prepared here. CloneRepo on a Cloud runner first
// applies the device's vault GitHub grant to git, and keeps why GitHub is not usable as the
// note its failure carries; FetchAll wakes the diff service's checkout publishers; CreateWorktree
// with a space id gets that space's folder from the registry.
#include <boost/json/object.hpp>

#include "engine/accounts/credentials/git_files.h"
#include "engine/accounts/credentials/hook.h"
#include "engine/chats/sessions/sessions_engine.h"
#include "engine/checkouts/diffs/service.h"
#include "engine/checkouts/repos/avatars.h"
#include "engine/checkouts/repos/handlers.h"
#include "engine/dispatch/engine_handles.h"
#include "engine/dispatch/errors.h"
#include "engine/dispatch/handler_records.h"
#include "engine/dispatch/handlers.h"
#include "engine/dispatch/project_setup.h"
#include "engine/registry_replica/registry_replica.h"
#include "engine/wire/rpc_types/read_params.h"
#include "registry/chats.h"

namespace rovedizi::dispatch {

namespace json = boost::json;
using rpc::RpcClientError;
using rpc::RpcReply;

namespace {

template <class T>
RpcReply reply_of(const repos::Handled<T>& handled) {
  return record_reply(handled);
}

// Methods that answer no record answer {"ok": true}.
RpcReply reply_of(const repos::Handled<void>& handled) {
  if (!handled) return error_reply(handled.error());
  json::object ok;
  ok["ok"] = true;
  return RpcReply::value(std::move(ok));
}

// Reads the params record and runs `handle` on the core's repositories context.
template <class Params, class T>
boost::asio::awaitable<RpcReply> serve(Call call,
                                       repos::Handler<T> (*handle)(repos::RepoContext, Params)) {
  auto params = rpc_types::read_params<Params>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto running = handle(call.rpc->core().repos, std::move(*params));
  co_return reply_of(co_await std::move(running));
}

boost::asio::awaitable<RpcReply> list_repos(Call call) {
  auto running = repos::handle_list_repos(call.rpc->core().repos);
  co_return reply_of(co_await std::move(running));
}

boost::asio::awaitable<RpcReply> clone_repo(Call call) {
  auto params = rpc_types::read_params<rpc_types::CloneRepoParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  const auto& core = call.rpc->core();
  // Only a Cloud runner holds a vault client; its runs' credentials hook carries it.
  auto hook = core.sessions ? std::dynamic_pointer_cast<credentials::CredentialsHook>(
                                  core.sessions->options().credentials)
                            : nullptr;
  std::optional<std::string> note;
  if (hook) {
    auto granting = credentials::vault_grant_task(hook->state());
    note = co_await std::move(granting);
  }
  auto running = repos::handle_clone_repo(core.repos, std::move(*params), std::move(note));
  co_return reply_of(co_await std::move(running));
}

boost::asio::awaitable<RpcReply> fetch_all(Call call) {
  auto params = rpc_types::read_params<rpc_types::RepoPathParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto wake = [weak = std::weak_ptr<diff_sync::DiffSyncService>(call.rpc->core().diff_sync)] {
    if (auto service = weak.lock()) service->nudge_all();
  };
  auto running = repos::handle_fetch_all(call.rpc->core().repos, std::move(*params), wake);
  co_return reply_of(co_await std::move(running));
}

boost::asio::awaitable<RpcReply> get_worktree_settings(Call call) {
  co_return reply_of(repos::handle_get_worktree_settings(call.rpc->core().repos));
}

boost::asio::awaitable<RpcReply> create_worktree(Call call) {
  auto params = rpc_types::read_params<rpc_types::CreateWorktreeParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  std::optional<std::string> space_folder;
  if (params->spaceId) {
    auto space = resolve_project_space(call.rpc->core(), *params->spaceId);
    if (!space) co_return std::move(space.error());
    space_folder = space->root.string();
  }
  std::optional<std::string> space_id;
  if (params->spaceId) space_id = *params->spaceId;
  const std::optional<std::string> project_root = space_folder;
  auto running = repos::handle_create_worktree(call.rpc->core().repos, std::move(*params),
                                               std::move(space_folder));
  auto created = co_await std::move(running);
  // The project's setup action starts in the new worktree; its failure is only reported.
  if (created && space_id && project_root) {
    auto starting =
        start_setup_action(call.rpc->core_ptr(), *space_id, *project_root, created->path, 80, 24);
    auto setup = co_await std::move(starting);
    if (setup.run) created->setupAction = std::move(*setup.run);
    if (setup.error) created->setupError = std::move(*setup.error);
  }
  co_return reply_of(created);
}

boost::asio::awaitable<RpcReply> resolve_git_avatars(Call call) {
  auto params = rpc_types::read_params<rpc_types::ResolveGitAvatarsParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  params->authors = cap_avatar_authors(std::move(params->authors));
  auto resolving = repos::resolve_git_avatars(call.rpc->core().repos, std::move(*params));
  auto images = co_await std::move(resolving);
  co_return RpcReply::value(std::move(images));
}

}  // namespace

void add_repos_handlers(HandlerMap& map) {
  map.emplace("ResolveGitAvatars", resolve_git_avatars);
  map.emplace("ListRepos", list_repos);
  map.emplace("AddRepo", [](Call c) { return serve(std::move(c), &repos::handle_add_repo); });
  map.emplace("CreateRepo", [](Call c) { return serve(std::move(c), &repos::handle_create_repo); });
  map.emplace("CloneRepo", clone_repo);
  map.emplace("ListRefs", [](Call c) { return serve(std::move(c), &repos::handle_list_refs); });
  map.emplace("ListBranches",
              [](Call c) { return serve(std::move(c), &repos::handle_list_branches); });
  map.emplace("SwitchRef", [](Call c) { return serve(std::move(c), &repos::handle_switch_ref); });
  map.emplace("ListGitHistory",
              [](Call c) { return serve(std::move(c), &repos::handle_list_git_history); });
  map.emplace("SearchGitHistory",
              [](Call c) { return serve(std::move(c), &repos::handle_search_git_history); });
  map.emplace("FetchAll", fetch_all);
  map.emplace("GetWorktreeSettings", get_worktree_settings);
  map.emplace("SetWorktreeSettings",
              [](Call c) { return serve(std::move(c), &repos::handle_set_worktree_settings); });
  map.emplace("CreateWorktree", create_worktree);
  map.emplace("DeleteWorktree",
              [](Call c) { return serve(std::move(c), &repos::handle_delete_worktree); });
}

}  // namespace rovedizi::dispatch

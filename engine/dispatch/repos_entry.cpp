// The repository, branch, history and worktree methods: each reads its params record, runs the
// repositories handler on the core's repositories context and writes its typed result.
//
// What the handlers need of other services is prepared here. No credentials vault runs in this
// engine, so CloneRepo gets no GitHub access note; no diff service watches checkouts yet, so
// FetchAll wakes nobody. CreateWorktree with a space id gets that space's folder from the
// registry.
#include <boost/json/object.hpp>

#include "engine/dispatch/errors.h"
#include "engine/dispatch/handlers.h"
#include "engine/repos/handlers.h"
#include "engine/rpc_types/read_params.h"
#include "engine/rpc_types/write_result.h"
#include "registry/chats.h"

namespace rovedizi::dispatch {

namespace json = boost::json;
using rpc::RpcClientError;
using rpc::RpcReply;

namespace {

template <class T>
RpcReply reply_of(const repos::Handled<T>& handled) {
  if (!handled) return RpcReply::error(RpcClientError::message(handled.error()));
  auto text = rpc_types::write_result(*handled);
  if (!text) return RpcReply::error(to_rpc_error(text.error()));
  return RpcReply::value(rpc_types::result_value(*text));
}

RpcReply ok_reply(const repos::Handled<void>& handled) {
  if (!handled) return RpcReply::error(RpcClientError::message(handled.error()));
  json::object ok;
  ok["ok"] = true;
  return RpcReply::value(std::move(ok));
}

// Reads the params record and runs `run(context, params)`, answering its reply.
template <class Params, class Run>
boost::asio::awaitable<RpcReply> with_params(Call call, Run run) {
  auto params = rpc_types::read_params<Params>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  repos::RepoContext context = call.rpc->core().repos;
  co_return co_await run(std::move(context), std::move(*params));
}

boost::asio::awaitable<RpcReply> list_repos(Call call) {
  repos::RepoContext context = call.rpc->core().repos;
  co_return reply_of(co_await repos::handle_list_repos(std::move(context)));
}

boost::asio::awaitable<RpcReply> add_repo(Call call) {
  return with_params<rpc_types::AddRepoParams>(
      std::move(call),
      [](repos::RepoContext c, rpc_types::AddRepoParams p) -> boost::asio::awaitable<RpcReply> {
        co_return reply_of(co_await repos::handle_add_repo(std::move(c), std::move(p)));
      });
}

boost::asio::awaitable<RpcReply> create_repo(Call call) {
  return with_params<rpc_types::CreateRepoParams>(
      std::move(call),
      [](repos::RepoContext c, rpc_types::CreateRepoParams p) -> boost::asio::awaitable<RpcReply> {
        co_return reply_of(co_await repos::handle_create_repo(std::move(c), std::move(p)));
      });
}

boost::asio::awaitable<RpcReply> clone_repo(Call call) {
  return with_params<rpc_types::CloneRepoParams>(
      std::move(call),
      [](repos::RepoContext c, rpc_types::CloneRepoParams p) -> boost::asio::awaitable<RpcReply> {
        co_return reply_of(
            co_await repos::handle_clone_repo(std::move(c), std::move(p), std::nullopt));
      });
}

boost::asio::awaitable<RpcReply> list_refs(Call call) {
  return with_params<rpc_types::RepoPathParams>(
      std::move(call),
      [](repos::RepoContext c, rpc_types::RepoPathParams p) -> boost::asio::awaitable<RpcReply> {
        co_return reply_of(co_await repos::handle_list_refs(std::move(c), std::move(p)));
      });
}

boost::asio::awaitable<RpcReply> list_branches(Call call) {
  return with_params<rpc_types::RepoPathParams>(
      std::move(call),
      [](repos::RepoContext c, rpc_types::RepoPathParams p) -> boost::asio::awaitable<RpcReply> {
        co_return reply_of(co_await repos::handle_list_branches(std::move(c), std::move(p)));
      });
}

boost::asio::awaitable<RpcReply> switch_ref(Call call) {
  return with_params<rpc_types::SwitchRefParams>(
      std::move(call),
      [](repos::RepoContext c, rpc_types::SwitchRefParams p) -> boost::asio::awaitable<RpcReply> {
        co_return reply_of(co_await repos::handle_switch_ref(std::move(c), std::move(p)));
      });
}

boost::asio::awaitable<RpcReply> list_git_history(Call call) {
  return with_params<rpc_types::ListGitHistoryParams>(
      std::move(call),
      [](repos::RepoContext c,
         rpc_types::ListGitHistoryParams p) -> boost::asio::awaitable<RpcReply> {
        co_return reply_of(co_await repos::handle_list_git_history(std::move(c), std::move(p)));
      });
}

boost::asio::awaitable<RpcReply> search_git_history(Call call) {
  return with_params<rpc_types::SearchGitHistoryParams>(
      std::move(call),
      [](repos::RepoContext c,
         rpc_types::SearchGitHistoryParams p) -> boost::asio::awaitable<RpcReply> {
        co_return reply_of(co_await repos::handle_search_git_history(std::move(c), std::move(p)));
      });
}

boost::asio::awaitable<RpcReply> fetch_all(Call call) {
  return with_params<rpc_types::RepoPathParams>(
      std::move(call),
      [](repos::RepoContext c, rpc_types::RepoPathParams p) -> boost::asio::awaitable<RpcReply> {
        co_return ok_reply(co_await repos::handle_fetch_all(std::move(c), std::move(p), [] {}));
      });
}

boost::asio::awaitable<RpcReply> get_worktree_settings(Call call) {
  co_return reply_of(repos::handle_get_worktree_settings(call.rpc->core().repos));
}

boost::asio::awaitable<RpcReply> set_worktree_settings(Call call) {
  return with_params<rpc_types::WorktreeSettings>(
      std::move(call),
      [](repos::RepoContext c, rpc_types::WorktreeSettings p) -> boost::asio::awaitable<RpcReply> {
        co_return reply_of(
            co_await repos::handle_set_worktree_settings(std::move(c), std::move(p)));
      });
}

boost::asio::awaitable<RpcReply> create_worktree(Call call) {
  auto params = rpc_types::read_params<rpc_types::CreateWorktreeParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  std::optional<std::string> space_folder;
  if (params->spaceId) {
    auto& shared = call.rpc->core().host->registry();
    std::lock_guard lock(shared.mutex);
    if (auto space = registry::get_space(shared.replica, *params->spaceId))
      space_folder = std::move(space->path);
  }
  repos::RepoContext context = call.rpc->core().repos;
  co_return reply_of(co_await repos::handle_create_worktree(std::move(context), std::move(*params),
                                                            std::move(space_folder)));
}

boost::asio::awaitable<RpcReply> delete_worktree(Call call) {
  return with_params<rpc_types::DeleteWorktreeParams>(
      std::move(call),
      [](repos::RepoContext c,
         rpc_types::DeleteWorktreeParams p) -> boost::asio::awaitable<RpcReply> {
        co_return ok_reply(co_await repos::handle_delete_worktree(std::move(c), std::move(p)));
      });
}

}  // namespace

void add_repos_handlers(HandlerMap& map) {
  map.emplace("ListRepos", list_repos);
  map.emplace("AddRepo", add_repo);
  map.emplace("CreateRepo", create_repo);
  map.emplace("CloneRepo", clone_repo);
  map.emplace("ListRefs", list_refs);
  map.emplace("ListBranches", list_branches);
  map.emplace("SwitchRef", switch_ref);
  map.emplace("ListGitHistory", list_git_history);
  map.emplace("SearchGitHistory", search_git_history);
  map.emplace("FetchAll", fetch_all);
  map.emplace("GetWorktreeSettings", get_worktree_settings);
  map.emplace("SetWorktreeSettings", set_worktree_settings);
  map.emplace("CreateWorktree", create_worktree);
  map.emplace("DeleteWorktree", delete_worktree);
}

}  // namespace rovedizi::dispatch

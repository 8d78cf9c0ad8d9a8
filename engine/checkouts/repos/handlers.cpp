/*
 * Connects typed RPC params to the repository, history and worktree services. Most handlers are
 * thin coroutines: they own their params by value, so the fields outlive each suspension, move
 * what is needed into one service call and pass on its result or error. Some reshape the answer
 * into a wire type. Creating a worktree does more: for a project space it first proves that both
 * folders are the same one, and only then lets anything be created.
 */
#include "engine/checkouts/repos/handlers.h"

#include <utility>

#include "engine/checkouts/repos/branch_checkouts.h"
#include "engine/checkouts/repos/history.h"
#include "engine/checkouts/repos/history_search.h"
#include "engine/checkouts/repos/names.h"
#include "engine/checkouts/repos/refs.h"
#include "engine/checkouts/repos/repo_error.h"
#include "engine/checkouts/repos/repos_registry.h"
#include "engine/checkouts/repos/worktree_alloc.h"
#include "engine/checkouts/repos/worktree_settings.h"
#include "util/blocking.h"
#include "util/same_path.h"
#include "util/utf8.h"

namespace rovedizi::repos {
namespace fs = std::filesystem;

namespace {

// Builds a refusal without detail text. The RepoError stays inside the EngineError, so a caller
// can get back the kind as well as the message.
engine::EngineError refusal(RepoError::Kind kind) {
  return engine::EngineError::from(RepoError::of(kind));
}

}  // namespace

Handler<std::vector<rpc_types::Repo>> handle_list_repos(RepoContext context) {
  co_return co_await list_repos(std::move(context));
}

Handler<rpc_types::Repo> handle_add_repo(RepoContext context, rpc_types::AddRepoParams params) {
  co_return co_await add_repo(std::move(context), std::move(params.path));
}

Handler<rpc_types::Repo> handle_create_repo(RepoContext context,
                                            rpc_types::CreateRepoParams params) {
  co_return co_await create_repo(std::move(context), std::move(params.name));
}

Handler<rpc_types::Repo> handle_clone_repo(RepoContext context, rpc_types::CloneRepoParams params,
                                           std::optional<std::string> github_access_note) {
  std::optional<std::string> parent;
  // An absent parent stays nullopt, so clone_repo can tell "none given" from a given folder.
  if (params.parent) parent = std::move(*params.parent);
  co_return co_await clone_repo(std::move(context), std::move(parent), std::move(params.url.text),
                                std::move(github_access_note));
}

Handler<std::vector<std::string>> handle_list_refs(RepoContext, rpc_types::RepoPathParams params) {
  co_return co_await list_refs(fs::path(params.repoPath));
}

Handler<rpc_types::SwitchRefResult> handle_switch_ref(RepoContext,
                                                      rpc_types::SwitchRefParams params) {
  // The answer carries the branch that switch_ref reports, not the refName that was asked for.
  auto branch = co_await switch_ref(fs::path(params.repoPath), std::move(params.refName));
  if (!branch) co_return std::unexpected(std::move(branch.error()));
  rpc_types::SwitchRefResult result;
  result.branch = std::move(*branch);
  co_return result;
}

Handler<std::vector<rpc_types::BranchEntry>> handle_list_branches(
    RepoContext, rpc_types::RepoPathParams params) {
  co_return co_await list_branch_checkouts(fs::path(params.repoPath));
}

Handler<rpc_types::GitHistoryPage> handle_list_git_history(RepoContext,
                                                           rpc_types::ListGitHistoryParams params) {
  // The limit goes on as received; list_git_history brings it into range itself.
  co_return co_await list_git_history(fs::path(params.cwd), *params.cursor, *params.limit);
}

Handler<rpc_types::GitHistoryPage> handle_search_git_history(
    RepoContext, rpc_types::SearchGitHistoryParams params) {
  co_return co_await search_git_history(fs::path(params.cwd), *params.cursor,
                                        std::move(params.query), *params.limit);
}

Handler<void> handle_fetch_all(RepoContext, rpc_types::RepoPathParams params,
                               std::function<void()> wake_checkout_watchers) {
  // The callback moves into fetch_all, which calls it only once git's fetch has succeeded. After a
  // failed fetch the error is answered and no watcher is woken.
  auto fetched = co_await fetch_all(fs::path(params.repoPath), std::move(wake_checkout_watchers));
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  co_return Handled<void>{};
}

// A plain function, not a coroutine: it can take the context by reference because nothing suspends
// while the reference is in use.
Handled<rpc_types::WorktreeSettingsResult> handle_get_worktree_settings(
    const RepoContext& context) {
  return worktree_settings_view(*context.worktree_settings);
}

Handler<rpc_types::WorktreeSettingsResult> handle_set_worktree_settings(
    RepoContext context, rpc_types::WorktreeSettings params) {
  co_return co_await set_worktree_settings(context.worktree_settings, std::move(params),
                                           context.home);
}

Handler<rpc_types::CreateWorktreeResult> handle_create_worktree(
    RepoContext context, rpc_types::CreateWorktreeParams params,
    std::optional<std::string> space_folder) {
  // Without a spaceId there is nothing to compare, and space_folder is ignored even when it is
  // set.
  if (params.spaceId) {
    // Both folders as the file system resolves them: a link to the project is the project.
    auto resolve = [space = space_folder, repo = params.repoPath] {
      // Yields nullopt for an absent folder, for text that is not valid UTF-8 and for a path that
      // does not exist, since fs::canonical needs an existing target. The error_code overload
      // keeps such cases from throwing.
      auto canonical = [](const std::optional<std::string>& text) -> std::optional<fs::path> {
        if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
        std::error_code ec;
        fs::path path = fs::canonical(fs::path(*text), ec);
        if (ec) return std::nullopt;
        return path;
      };
      return std::pair{canonical(space), canonical(repo)};
    };
    auto [space_root, repo_root] = co_await util::run_blocking(std::move(resolve));
    using Kind = RepoError::Kind;
    // The space is checked first: when both folders are unavailable, the answer is
    // ProjectRootUnavailable.
    if (!space_root) co_return std::unexpected(refusal(Kind::ProjectRootUnavailable));
    if (!repo_root) co_return std::unexpected(refusal(Kind::RepositoryUnavailable));
    if (!util::same_path_components(*space_root, *repo_root)) {
      co_return std::unexpected(refusal(Kind::RepositoryOutsideSpace));
    }
  }
  // The repository path is passed on as the caller wrote it; the resolved form serves the
  // comparison only.
  auto created = co_await create_worktree(context, params.repoPath, std::move(params.branch));
  if (!created) co_return std::unexpected(std::move(created.error()));
  rpc_types::CreateWorktreeResult result;
  result.repoPath = std::move(created->repo_path);
  result.path = std::move(created->path);
  result.branch = std::move(created->branch);
  result.name = std::move(created->name);
  result.checkoutId = std::move(created->checkout.checkout_id);
  co_return result;
}

Handler<void> handle_delete_worktree(RepoContext context, rpc_types::DeleteWorktreeParams params) {
  auto removing = remove_worktree(std::move(context), fs::path(params.repoPath),
                                  std::move(params.worktreePath));
  // An awaitable can be moved but not copied, so awaiting it through a named variable needs
  // std::move.
  auto removed = co_await std::move(removing);
  // The error of remove_worktree is converted to an EngineError here, where the other handlers
  // pass their service's error on unchanged.
  if (!removed) co_return std::unexpected(engine::EngineError::from(removed.error()));
  co_return Handled<void>{};
}

}  // namespace rovedizi::repos

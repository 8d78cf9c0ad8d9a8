#pragma once

// The RPC handlers of the repository, branch, history and worktree methods, ready for the
// dispatcher to register: each takes the repositories context and its typed params and answers
// its typed result, or the engine error that the call answers with. The dispatcher
// reads the params and writes the results (engine/wire/rpc_types); it also prepares what needs
// other services: the GitHub access note of CloneRepo, the checkout watchers' wake-up of
// FetchAll and the resolved space folder of CreateWorktree.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/checkouts/repos/repo_context.h"
#include "engine/error/engine_error.h"
#include "engine/wire/rpc_types/repo_params.h"
#include "engine/wire/rpc_types/repo_results.h"
#include "engine/wire/rpc_types/worktree_results.h"

namespace rovedizi::repos {

template <class T>
using Handled = std::expected<T, engine::EngineError>;
template <class T>
using Handler = boost::asio::awaitable<Handled<T>>;

// ListRepos (no params). Never fails.
Handler<std::vector<rpc_types::Repo>> handle_list_repos(RepoContext context);
Handler<rpc_types::Repo> handle_add_repo(RepoContext context, rpc_types::AddRepoParams params);
Handler<rpc_types::Repo> handle_create_repo(RepoContext context,
                                            rpc_types::CreateRepoParams params);
// `github_access_note`: the vault's reason GitHub access is missing, when there is one.
Handler<rpc_types::Repo> handle_clone_repo(RepoContext context, rpc_types::CloneRepoParams params,
                                           std::optional<std::string> github_access_note);

// ListRefs: branch names, the default branch first.
Handler<std::vector<std::string>> handle_list_refs(RepoContext context,
                                                   rpc_types::RepoPathParams params);
Handler<rpc_types::SwitchRefResult> handle_switch_ref(RepoContext context,
                                                      rpc_types::SwitchRefParams params);
// ListBranches: every branch with `current` and the worktree that holds it.
Handler<std::vector<rpc_types::BranchEntry>> handle_list_branches(RepoContext context,
                                                                  rpc_types::RepoPathParams params);

Handler<rpc_types::GitHistoryPage> handle_list_git_history(RepoContext context,
                                                           rpc_types::ListGitHistoryParams params);
Handler<rpc_types::GitHistoryPage> handle_search_git_history(
    RepoContext context, rpc_types::SearchGitHistoryParams params);
// FetchAll; the dispatcher answers {"ok": true} on success.
Handler<void> handle_fetch_all(RepoContext context, rpc_types::RepoPathParams params,
                               std::function<void()> wake_checkout_watchers);

// GetWorktreeSettings (no params). Never fails; does not block.
Handled<rpc_types::WorktreeSettingsResult> handle_get_worktree_settings(const RepoContext& context);
Handler<rpc_types::WorktreeSettingsResult> handle_set_worktree_settings(
    RepoContext context, rpc_types::WorktreeSettings params);

// CreateWorktree: `params.branch` is the base the new branch starts from. When
// `params.spaceId` is set, `space_folder` is the folder of that project space as the
// dispatcher resolved it; repoPath must name the same folder. No setup action is started here
// (project actions come with their own service).
Handler<rpc_types::CreateWorktreeResult> handle_create_worktree(
    RepoContext context, rpc_types::CreateWorktreeParams params,
    std::optional<std::string> space_folder);
// DeleteWorktree. Never fails.
Handler<void> handle_delete_worktree(RepoContext context, rpc_types::DeleteWorktreeParams params);

}  // namespace rovedizi::repos

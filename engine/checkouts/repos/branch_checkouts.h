#pragma once

// Three operations over a repository's linked worktrees as git lists them: the branch list with
// the worktree that holds each branch (ListBranches), removing a chat's worktree with the branch
// the engine made for it (DeleteWorktree), and the checkout authorization, which accepts a
// folder only when it is the repository itself or one of its registered worktrees.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/checkouts/repos/repo_context.h"
#include "engine/error/engine_error.h"
#include "engine/wire/rpc_types/repo_results.h"

namespace rovedizi::repos {

// Every branch name of `list_refs` in its order; `current` for the branch checked out in the
// repository folder, `worktreePath` for a branch checked out in a linked worktree. Fails only
// when the branch listing fails.
boost::asio::awaitable<std::expected<std::vector<rpc_types::BranchEntry>, engine::EngineError>>
list_branch_checkouts(std::filesystem::path repo);

// Branch name to worktree path from `git worktree list --porcelain` output (the main working
// tree's own branch is not mapped). Pure.
std::vector<std::pair<std::string, std::string>> parse_worktree_branches(
    std::string_view porcelain);

// Removes the worktree at `worktree_path` and prunes; deletes its branch when the engine made it
// ("rovedizi/..."). Never fails: what cannot be removed stays. Only a worktree of this
// repository is touched: a folder git will not remove is deleted by hand only when its `.git`
// file points into this repository (or it lies under this repository's folder of the worktree
// root); links are removed themselves, never followed; a relative path removes nothing.
boost::asio::awaitable<void> remove_worktree(RepoContext context, std::filesystem::path repo,
                                             std::string worktree_path);

// The worktree paths `git worktree list --porcelain -z` prints (the repository itself first);
// empty when git cannot list them.
boost::asio::awaitable<std::vector<std::filesystem::path>> list_worktree_paths(
    std::filesystem::path repo);

// The canonical candidate when it equals (after resolving links) the repository folder or one
// of `worktrees`; nothing otherwise. Blocking.
std::optional<std::filesystem::path> authorize_checkout_paths(
    const std::filesystem::path& candidate, const std::filesystem::path& repo,
    const std::vector<std::filesystem::path>& worktrees);

// The checkout authorization: lists the worktrees, then compares on the "checkout-auth" thread
// without a time limit. Every failure reads as not authorized.
boost::asio::awaitable<std::optional<std::filesystem::path>> check_checkout_on_worker(
    std::filesystem::path candidate, std::filesystem::path repo);

}  // namespace rovedizi::repos

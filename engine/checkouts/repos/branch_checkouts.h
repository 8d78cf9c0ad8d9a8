#pragma once

// Three operations over a repository's linked worktrees as git lists them: the branch list with
// the worktree that holds each branch (ListBranches), removing a chat's worktree with the branch
// the engine made for it (DeleteWorktree), and the checkout authorization, which accepts a
// folder only when it is the repository itself or one of its registered worktrees.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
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

// Where the work of a removed worktree is kept: this prefix and the branch's name.
inline constexpr std::string_view kDiscardedRefPrefix = "refs/rovedizi/discarded/";

// Why a worktree was left in place.
enum class RemoveWorktreeError {
  // Its work had to be kept and could not be: git failed, or the disk could not be flushed.
  BackupNotMade,
};
// The fixed text of each case, as the call answers it.
std::string_view to_text(RemoveWorktreeError error);
// The same text, so that an engine error can hold the case (EngineError::from).
inline std::string to_string(RemoveWorktreeError error) {
  return std::string(to_text(error));
}

// Keeps what removing the worktree at `folder` (on `branch`) would lose: when it has changes
// (untracked files included, ignored ones not) or the branch has commits no other branch or
// remote holds, a commit of its tree (made with an index of its own) on top of the branch's tip
// goes under kDiscardedRefPrefix + branch, an earlier one there kept as its second parent. Its
// objects and ref are on disk (synced) when it returns. The ref, none when there was nothing
// to keep, or BackupNotMade when there was and it could not be kept (logged); a worktree git
// cannot tell clean counts as one with work to keep.
boost::asio::awaitable<std::expected<std::optional<std::string>, RemoveWorktreeError>>
keep_discarded_work(std::filesystem::path repo, std::filesystem::path folder, std::string branch);

// Deletes the refs under kDiscardedRefPrefix whose commit is older than `keep` at `now`.
// Returns how many went; a repository git cannot read loses none.
boost::asio::awaitable<std::size_t> prune_discarded_work(std::filesystem::path repo,
                                                         std::chrono::system_clock::time_point now,
                                                         std::chrono::hours keep);

// Removes the worktree at `worktree_path` and prunes; deletes its branch when the engine made it
// ("rovedizi/..."), after keeping its work (keep_discarded_work). What cannot be removed
// stays; when its work could not be kept nothing is removed and the call fails with
// BackupNotMade. Only a worktree of this repository is touched: a folder git will not remove
// is deleted by hand only when its `.git` file points into this repository (or it lies under
// this repository's folder of the worktree root); links are removed themselves, never
// followed; a relative path removes nothing.
boost::asio::awaitable<std::expected<void, RemoveWorktreeError>> remove_worktree(
    RepoContext context, std::filesystem::path repo, std::string worktree_path);

// Flushes to disk the file system of the repository's git folder and those of `folders` (a new
// worktree, the folder a worktree was removed from), so that what git wrote, renamed or removed
// there stays after a power loss. The first failure.
boost::asio::awaitable<std::expected<void, std::error_code>> flush_repository(
    std::filesystem::path repo, std::vector<std::filesystem::path> folders);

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

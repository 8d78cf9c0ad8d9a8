#pragma once

// Checkout identity and the small git queries built on the runner. A checkout's identity
// (`checkoutId`) names one working tree of one repository on one device; it is computed here
// and nowhere else. All coroutines here hold no state and may run concurrently.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/error/engine_error.h"

namespace rovedizi::repos {

struct CheckoutIdentity {
  std::string checkout_id;        // 64 lower-case hex digits
  std::filesystem::path root;     // top-level folder of the working tree, canonical
  std::filesystem::path git_dir;  // this working tree's own git folder, canonical
};

// 64 lower-case hex digits of SHA-256 over the device id, one zero byte and the path as UTF-8
// text (invalid bytes as U+FFFD). Pure.
std::string device_path_digest(std::string_view device_id, const std::filesystem::path& path);

// The identity of the checkout that contains `folder`, or the runner's error. Every linked
// worktree has its own identity; the same checkout has the same identity from any sub-folder or
// through a symbolic link.
boost::asio::awaitable<std::expected<CheckoutIdentity, engine::EngineError>> resolve_checkout(
    std::string device_id, std::filesystem::path folder);

// Where git finds the repository of `folder`: the top level of its working tree and its common
// git folder (the main repository's for a linked worktree), both absolute with links resolved,
// as git's own discovery reads `.git` files, gitdir and commondir files. A repository's worktree
// is made of, and writes into, these two folders whatever path named it.
struct RepositoryFolders {
  std::filesystem::path top_level;
  std::filesystem::path common_dir;
};

// The folders of the repository containing `folder`, from one guarded
// `git rev-parse --path-format=absolute --show-toplevel --git-common-dir`; none when git cannot
// tell them (no repository, a bare one, a git that fails) or answers anything but two absolute
// folders.
boost::asio::awaitable<std::optional<RepositoryFolders>> repository_folders(
    std::filesystem::path folder);

// The checked-out branch, or "HEAD" on a detached head. Runner errors pass through.
boost::asio::awaitable<std::expected<std::string, engine::EngineError>> current_branch(
    std::filesystem::path dir);

// True when refs/heads/<name> exists; any failure reads as false.
boost::asio::awaitable<bool> local_branch_exists(std::filesystem::path dir, std::string name);

// The object id of the commit that `revision` (a name from outside: a branch, tag, commit id or
// any revision git reads, such as "@{-1}") names in `dir`, asked with
// `git rev-parse --verify --quiet --end-of-options <revision>^{commit}`, so the revision is
// never read as an option and a range ("a..b") is no answer. Errors: the refusal of a name
// that begins with "-" or holds a NUL byte (util::refuse_git_name, action "resolve"), before
// git runs; git's own error when it complains (not a repository, no upstream); otherwise
// "No commit is named \"<revision>\"".
boost::asio::awaitable<std::expected<std::string, engine::EngineError>> resolve_commit(
    std::filesystem::path dir, std::string revision);

// True only when git runs in `dir` and prints exactly "true"; any failure reads as false.
boost::asio::awaitable<bool> is_inside_work_tree(std::filesystem::path dir);

// The main repository's folder when `folder` is a linked worktree (its `.git` file names a
// folder inside `<repo>/.git/worktrees/`), otherwise nothing. Reads the file system directly
// and answers at once (blocking: a small file read); never fails.
std::optional<std::filesystem::path> worktree_main_repo(const std::filesystem::path& folder);
// Whether the folder its `.git` file names records this folder back (the "gitdir" file git
// writes there for each linked worktree): a `.git` file alone can be written anywhere. Blocking.
bool worktree_recorded_back(const std::filesystem::path& folder);

// The canonical form of `path` (absolute, links resolved), or `path` unchanged when that fails.
// Blocking.
std::filesystem::path canonical_or_same(const std::filesystem::path& path);

}  // namespace rovedizi::repos

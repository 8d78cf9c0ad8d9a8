#pragma once

// What a history listing reads besides its page, kept per repository state. A repository's
// state is HEAD's commit, its checked-out branch with that branch's upstream, and the whole ref
// listing (every branch, remote branch, tag and remote HEAD with its target); commits are
// immutable, so the branch tips, both counts, the comparison and the whole history the search
// walks are the same for as long as that state is. A listing reads the state first (a few small
// git runs side by side) and runs the long walks only when the state is new.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/checkouts/repos/history.h"
#include "engine/error/engine_error.h"
#include "engine/wire/rpc_types/repo_results.h"

namespace rovedizi::repos {

struct RepoHistoryState {
  std::optional<std::string> head;      // HEAD's commit; none while unborn
  std::string refs_text;                // the ref listing as git printed it
  RefMap refs;                          // the same, read
  std::optional<std::string> branch;    // HEAD's full branch name, when on one
  std::optional<std::string> upstream;  // that branch's upstream, when it has one

  // Everything that decides the history walks (the search's key).
  std::string walk_key() const;
  // The same plus what decides the comparison (the first page's key).
  std::string page_key() const;
};

// Reads the state. `with_branch` also reads the branch and its upstream, which only the first
// page needs. Fails with git's error when the refs cannot be listed.
boost::asio::awaitable<std::expected<RepoHistoryState, engine::EngineError>> read_history_state(
    std::filesystem::path cwd, bool with_branch);

// The first page's extras for one state.
struct FirstPageExtras {
  std::vector<rpc_types::GitCommit> branch_tips;
  std::optional<std::uint64_t> total_count;
  std::optional<std::uint64_t> head_commit_count;
  std::optional<rpc_types::GitComparison> comparison;
};

using SharedCommits = std::shared_ptr<const std::vector<rpc_types::GitCommit>>;

// One cache for the process, safe from any thread. It holds the extras of the last 16
// repositories listed and the whole histories of the last 2 searched (none longer than 100,000
// commits); a repository's entry is replaced when its state changes.
std::shared_ptr<const FirstPageExtras> cached_extras(const std::filesystem::path& repo,
                                                     const std::string& key);
void keep_extras(const std::filesystem::path& repo, std::string key,
                 std::shared_ptr<const FirstPageExtras> extras);
SharedCommits cached_commits(const std::filesystem::path& repo, const std::string& key);
void keep_commits(const std::filesystem::path& repo, std::string key, SharedCommits commits);

}  // namespace rovedizi::repos

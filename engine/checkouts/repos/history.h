#pragma once

// Commit history pages (ListGitHistory) and fetching every remote (FetchAll), on git's log and
// ref listing. The readers of git's output skip malformed records and never fail; the commit
// search (history_search.h) reuses them and the git commands named here.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/error/engine_error.h"
#include "engine/wire/rpc_types/repo_results.h"

namespace rovedizi::repos {

// Commit SHA to the refs that point at it: branches, then tags, then remote branches, each
// kind in ascending byte order of its label.
using RefMap = std::unordered_map<std::string, std::vector<rpc_types::GitRefLabel>>;

using HistoryPage = std::expected<rpc_types::GitHistoryPage, engine::EngineError>;

// One field per commit, each followed by a zero byte: hash, parents, subject, author name,
// author e-mail, strict ISO 8601 author date.
inline constexpr std::string_view kLogFormat = "--format=%H%x00%P%x00%s%x00%an%x00%ae%x00%aI%x00";

// A `limit` of 0 counts as 1 and one above 200 as 200.
std::size_t effective_page_size(std::size_t limit);

RefMap parse_ref_map(std::string_view output);
std::vector<rpc_types::GitCommit> parse_log_commits(std::string_view output, const RefMap& refs);

// The log commands over HEAD (when there is one), every branch, remote branch and tag: one page
// (`skip` commits skipped, at most `count` listed), and the whole history for the search.
std::vector<std::string> page_log_args(const std::optional<std::string>& head, std::size_t skip,
                                       std::size_t count);
std::vector<std::string> search_log_args(const std::optional<std::string>& head);

// One page of the commit graph of `cwd` from `cursor`; the first page also has the branch tips,
// both counts and the comparison with the branch HEAD most likely came from.
boost::asio::awaitable<HistoryPage> list_git_history(std::filesystem::path cwd, std::size_t cursor,
                                                     std::size_t limit);

// Fetches every remote of `repo`, then calls `wake_watchers` (the diff service's wake-up of its
// checkout watchers; may be empty). Fails with git's error, and then wakes nobody.
boost::asio::awaitable<std::expected<void, engine::EngineError>> fetch_all(
    std::filesystem::path repo, std::function<void()> wake_watchers);

}  // namespace rovedizi::repos

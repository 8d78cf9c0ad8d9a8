#pragma once

// SearchGitHistory: the commits whose SHA starts with the query, or whose SHA and subject hold
// every word of the query as a sparse sequence of characters, answered as a history page whose
// graph is still drawable: each result's parents are replaced by its nearest matching
// ancestors. The whole history is read and searched on every call; paging only picks results.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/checkouts/repos/history.h"

namespace rovedizi::repos {

// True when `word` occurs in `text` as a subsequence of characters.
bool is_subsequence(std::string_view word, std::string_view text);

// The search over commits already read, in their order, with condensed parents. `query` is
// trimmed and not empty.
std::vector<rpc_types::GitCommit> search_commits(const std::vector<rpc_types::GitCommit>& loaded,
                                                 std::string_view query);

boost::asio::awaitable<HistoryPage> search_git_history(std::filesystem::path cwd,
                                                       std::size_t cursor, std::string query,
                                                       std::size_t limit);

}  // namespace rovedizi::repos

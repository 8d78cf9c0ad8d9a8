#pragma once

// The pull-request search of the board: one GraphQL search through gh for one page of at most
// 50 pull requests of a repository, narrowed by the user's relation (authored, reviewing, all)
// and the state (open, closed, all), turned into board items and sorted newest update first.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "engine/checkouts/source_control/lookup_cache.h"
#include "engine/checkouts/source_control/runner.h"
#include "engine/wire/rpc_types/change_request_results.h"
#include "engine/wire/rpc_types/repo_params.h"

namespace rovedizi::source_control {

using rpc_types::ChangeRequestFilter;
using rpc_types::ChangeRequestStateFilter;

struct PullRequestSearchResult {
  rpc_types::ChangeRequestPage page;
  std::optional<std::string> reportedRepository;
};

// "is:pr is:open author:@me repo:a/b sort:updated-desc" and the other combinations.
std::string search_text(const std::string& repository, ChangeRequestFilter filter,
                        ChangeRequestStateFilter state);

// The gh arguments of one search (after "gh").
std::vector<std::string> search_args(const std::string& repository,
                                     const std::optional<std::string>& after,
                                     ChangeRequestFilter filter, ChangeRequestStateFilter state);

// The item of one search node, or none when the node is rejected.
std::optional<rpc_types::ChangeRequestListItem> board_item_from_node(
    const boost::json::object& node);

// The cursor when it may be sent back (1 to 256 cursor bytes).
std::optional<std::string> next_page_cursor(const std::optional<std::string>& cursor);

// Newest update first; equal times by repository, then number. Stable.
void sort_board_items(std::vector<rpc_types::ChangeRequestListItem>& items);

// The page of gh's reply: `stdout_bytes` of a run that ended (`success` its exit status).
std::expected<PullRequestSearchResult, GithubErrorKind> read_search_reply(
    const CommandOutput& output, ChangeRequestFilter filter, ChangeRequestStateFilter state,
    std::chrono::system_clock::time_point now);

boost::asio::awaitable<std::expected<PullRequestSearchResult, GithubErrorKind>>
search_pull_requests(CommandRunner& runner, std::string repository,
                     std::optional<std::string> after, ChangeRequestFilter filter,
                     ChangeRequestStateFilter state, std::chrono::system_clock::time_point now);

// The board page fetch: the search (once more under the name GitHub reports when the first
// page of a renamed repository came back empty), as the JSON value of the page.
boost::asio::awaitable<Answer> fetch_board_page(
    RunnerPtr runner, std::string repository, std::optional<std::string> after,
    ChangeRequestFilter filter, ChangeRequestStateFilter state,
    std::function<std::chrono::system_clock::time_point()> wall_now);

}  // namespace rovedizi::source_control

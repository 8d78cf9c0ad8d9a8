#pragma once

// ListChangeRequestPage: one page of a repository's pull-request board. First pages are kept in
// the board's cache database under the signed-in GitHub account, so the application can draw
// the last known board at once ("cached": true); every page is fetched through the lookup cache
// (shared in-flight fetches, recent answers reused, the rate-limit latch).

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "engine/checkouts/source_control/github_error.h"
#include "engine/checkouts/source_control/service.h"
#include "engine/wire/rpc_types/repo_params.h"

namespace rovedizi::source_control {

using rpc_types::ChangeRequestFilter;
using rpc_types::ChangeRequestStateFilter;

// "authored", "all:closed", "reviewing:any" and the other six.
std::string board_filter_key(ChangeRequestFilter filter, ChangeRequestStateFilter state);
// "list:octo/widgets:All:Open:" and the like.
std::string board_lookup_key(const std::string& repository, ChangeRequestFilter filter,
                             ChangeRequestStateFilter state,
                             const std::optional<std::string>& after);

// The refusal of the params before anything runs (NotOwnerRepo, BadCursor), or nothing.
std::optional<RequestRefusal> board_params_error(
    const rpc_types::ListChangeRequestPageParams& params);

// The page as its JSON value, or the GitHub failure.
boost::asio::awaitable<std::expected<boost::json::value, GithubErrorKind>> list_change_request_page(
    SourceControl& service, rpc_types::ListChangeRequestPageParams params);

}  // namespace rovedizi::source_control

#pragma once

// The review threads of a pull request through gh's GraphQL API: every thread and every comment
// of each thread, page by page (100 a page), with cursors that must never repeat and one budget
// of 8 MiB for all answers of one fetch. It fails as a whole: a partial list is never returned.

#include <cstddef>
#include <expected>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/checkouts/source_control/comments.h"
#include "engine/checkouts/source_control/runner.h"

namespace rovedizi::source_control {

inline constexpr std::size_t kReviewThreadBudget = 8 * 1024 * 1024;

// One GraphQL request with a JSON body on standard input; any "errors" member fails it.
boost::asio::awaitable<std::expected<boost::json::value, GithubErrorKind>> run_graphql(
    std::string query, boost::json::object variables, std::size_t& budget, CommandRunner& runner);

// The next page's cursor of a connection: a cursor, none (no next page), or InvalidResponse.
std::expected<std::optional<std::string>, GithubErrorKind> next_cursor(
    const boost::json::value& connection, std::set<std::string>& seen);

boost::asio::awaitable<std::expected<std::vector<ChangeRequestReviewThread>, GithubErrorKind>>
fetch_review_threads(std::string canonical_url, CommandRunner& runner);

}  // namespace rovedizi::source_control

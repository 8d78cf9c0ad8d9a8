#pragma once

// The pull request an agent's "gh pr create" opened but did not print: looked up with gh's view
// of the branch checked out in the chat's folder, then linked to the chat with the source
// "created". A lookup that finds nothing is logged at debug level and changes nothing.

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/checkouts/source_control/runner.h"
#include "proto/pull_request.h"

namespace rovedizi::session_pull_requests {

// `link` writes the link row (the registry's link rule decides whether it is written).
boost::asio::awaitable<void> link_created_pull_request(
    source_control::RunnerPtr runner, std::string chat_id, std::string folder,
    std::function<void(const std::string& chat_id, const proto::PullRequestRef& pr)> link);

}  // namespace rovedizi::session_pull_requests

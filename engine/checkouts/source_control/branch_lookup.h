#pragma once

// The pull request of the branch a checkout is on: gh's list of pull requests whose head is one
// of the checkout's head names (the first name that gives any), narrowed to the checkout's own
// branch from its own repository owner, open ones first, then the latest updated, then the
// highest number. On the default branch only an open pull request counts, so a checkout back on
// "main" after a merge from "main" shows none; the default branch comes from git, or from one
// `gh repo view` when git does not know it and a closed or merged candidate makes it matter.

#include <expected>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "engine/checkouts/source_control/pr_view.h"
#include "engine/checkouts/source_control/repository.h"

namespace rovedizi::source_control {

// No pull request, the branch's one, or why GitHub could not say (Unavailable, without a run,
// when the remote's host, owner or repository is unknown).
using BranchLookup = std::expected<std::optional<PullRequestSummary>, GithubErrorKind>;

boost::asio::awaitable<BranchLookup> gh_pr_list_with_default_branch(CheckoutRemote remote,
                                                                    RunnerPtr runner);

// The choice among the list's entries, given whether the checkout is on its default branch.
std::optional<PullRequestSummary> pick_branch_pull_request(
    const std::vector<ViewedPullRequest>& entries, const std::string& head_branch,
    const std::string& owner, bool on_default_branch);

}  // namespace rovedizi::source_control

#pragma once

// gh's pull-request view for the links of chats: one pull request (named by URL, or the one of
// the branch checked out in a folder) read as its summary and its last update. Its own gh
// command: no GH_HOST, so gh follows the folder's remote.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "engine/checkouts/source_control/runner.h"
#include "registry/preferences.h"

namespace rovedizi::source_control {

inline constexpr std::string_view kLinkViewFields =
    "number,title,url,state,baseRefName,headRefName,updatedAt,isCrossRepository,"
    "headRepositoryOwner";

using PullRequestSummary = registry::pull_requests::ChangeRequestSummary;

struct ViewedPullRequest {
  PullRequestSummary summary;
  std::chrono::system_clock::time_point updated_at;
  // The login of the head repository's owner; empty when gh gave none.
  std::string head_owner;
};

// gh's answer (one object with every member of kLinkViewFields) as a summary; InvalidResponse
// for a missing member, an unknown state, a blank title or branch, number 0 or a URL that is
// not an http(s) address with a host.
std::expected<ViewedPullRequest, GithubErrorKind> read_pr_view(std::string_view text);
// The same reading of one pull-request object.
std::expected<ViewedPullRequest, GithubErrorKind> read_pr_object(const boost::json::object& o);
// One entry of `gh pr list` as gh gave it: every member there with its type, a known state and
// an RFC 3339 updatedAt; its texts, number and URL are not judged yet.
std::expected<ViewedPullRequest, GithubErrorKind> read_pr_entry(const boost::json::object& o);
// The summary of an entry once judged: InvalidResponse for number 0, a blank title or branch or
// a URL that is not an http(s) address with a host; the URL as a web browser writes it.
std::expected<PullRequestSummary, GithubErrorKind> summary_from_gh_pull_request(
    PullRequestSummary summary);

// `gh pr view [<selector>] --json ...` in `cwd`. A selector that begins with "-" or holds a NUL
// byte (util::git_name_fault) is Unavailable without running gh.
boost::asio::awaitable<std::expected<ViewedPullRequest, GithubErrorKind>> gh_pr_view(
    std::optional<std::string> selector, std::optional<std::filesystem::path> cwd,
    RunnerPtr runner);

}  // namespace rovedizi::source_control

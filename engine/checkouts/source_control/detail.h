#pragma once

// One pull request through gh: its detail (the pull-request view, completed by the metadata
// query for the viewer's relation and current checks, and by the review threads), its diff (gh's
// pr diff, or GitHub's compare route between two given commits), the cached GetChangeRequest and
// GetChangeRequestDiff, and PostChangeRequestComment.

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "engine/checkouts/source_control/github_error.h"
#include "engine/checkouts/source_control/service.h"
#include "engine/wire/rpc_types/repo_params.h"

namespace rovedizi::source_control {

inline constexpr std::string_view kViewFields =
    "title,body,url,number,author,baseRefName,headRefName,headRefOid,baseRefOid,state,isDraft,"
    "reviewDecision,mergeable,additions,deletions,changedFiles,comments,reviews,files,"
    "statusCheckRollup";

// The detail object (diff false) or the diff as a JSON string (diff true) of a canonical URL.
boost::asio::awaitable<Answer> fetch_pr_detail(std::string url, bool diff, RunnerPtr runner);

// The fetch of one lookup: the compare route when `diff` and both commits (head, base) are
// given, else `fetch_pr_detail`.
boost::asio::awaitable<Answer> download_pr_diff(
    std::string url, bool diff, std::optional<std::pair<std::string, std::string>> commits,
    RunnerPtr runner);

// GetChangeRequest (diff false) and GetChangeRequestDiff (diff true) through the lookup cache.
boost::asio::awaitable<Answer> get_change_request(SourceControl& service,
                                                  rpc_types::ChangeRequestLookupParams params,
                                                  bool diff);

// CommentSize for a blank body or one above 60000 bytes.
std::optional<RequestRefusal> comment_body_error(std::string_view body);

// PostChangeRequestComment: the created comment as its nine-member record. A successful post
// forgets every cached detail of the pull request first.
boost::asio::awaitable<Answer> post_issue_comment(SourceControl& service,
                                                  rpc_types::ChangeRequestCommentParams params);

}  // namespace rovedizi::source_control

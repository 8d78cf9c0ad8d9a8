#pragma once

// A GitHub repository's recent pull requests for the pull-request trigger, in one `gh api
// graphql` request: the 40 most recently updated open and 10 merged ones with labels, review
// requests, reviews, comments, review-thread comments and a one-word summary of the head
// commit's check suites; and the login `gh` is signed in as. Also the pull-request state file's
// form. The gh calls are blocking: run them on the pool.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/automations/filters.h"
#include "engine/automations/host/trigger_reports.h"

namespace rovedizi::automations::triggers {

// Owner and name of "owner/name": both non-empty, exactly one "/".
std::optional<std::pair<std::string, std::string>> split_owner_name(std::string_view repo);

// The GraphQL query the fetch sends.
const std::string& pull_requests_query();

// The reply of that query: open then merged nodes by number (a merged node wins), or the
// first GraphQL error's message, "GitHub error", "repository not found", "unreadable gh
// reply: ...".
std::expected<PrSnapshot, std::string> read_pull_requests(std::string_view reply);

// Runs gh for the repository (60 s); "<repo> is not owner/name" without running it.
std::expected<PrSnapshot, std::string> fetch_pull_requests(const std::string& repo);
// `gh api user --jq .login`, trimmed; none on any failure or an empty answer (20 s).
std::optional<std::string> gh_viewer_login();

// The state file: one compact object keyed by the numbers in decimal.
std::string snapshot_text(const PrSnapshot& snapshot);
// None when the text breaks the file's rules (a missing required key, a wrong type).
std::optional<PrSnapshot> read_snapshot(std::string_view text);

// The fields a trigger's filters read.
filters::PullRequestFields filter_fields(const PullRequest& pr);

}  // namespace rovedizi::automations::triggers

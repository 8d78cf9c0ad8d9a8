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
#include "engine/automations/host/proc.h"
#include "engine/automations/host/trigger_reports.h"
#include "util/json_read.h"

namespace rovedizi::automations::triggers {

// Owner and name of "owner/name": both non-empty, exactly one "/".
std::optional<std::pair<std::string, std::string>> split_owner_name(std::string_view repo);

// The GraphQL query the fetch sends.
const std::string& pull_requests_query();

// Why the pull requests were not read: the repository is not "owner/name" (gh is not run), gh
// failed, GitHub answered an error with a message or without one, the repository is not
// in the reply, or the reply is not JSON (the reader's error).
struct PrQueryError {
  enum class Case { NotOwnerName, Tool, GitHub, GitHubUnsaid, NoRepository, Unreadable };
  Case which;
  std::string detail;  // NotOwnerName: the repository; GitHub: the message
  std::optional<proc::ToolRunError> tool;
  util::JsonReadError syntax = {};  // Unreadable: the reader's error

  static PrQueryError of(Case which, std::string detail = {}) {
    return {which, std::move(detail), std::nullopt};
  }
  static PrQueryError of_tool(proc::ToolRunError error) {
    return {Case::Tool, {}, std::move(error)};
  }
  static PrQueryError not_json(util::JsonReadError error) {
    return {Case::Unreadable, {}, std::nullopt, std::move(error)};
  }
};

// "<repo> is not owner/name", gh's failure, GitHub's message, "GitHub error", "repository
// not found", "unreadable gh reply: " + the reader's text.
std::string to_string(const PrQueryError& error);

// The reply of that query: open then merged nodes by number (a merged node wins).
std::expected<PrSnapshot, PrQueryError> read_pull_requests(std::string_view reply);

// Runs gh for the repository (60 s).
std::expected<PrSnapshot, PrQueryError> fetch_pull_requests(const std::string& repo);
// `gh api user --jq .login`, trimmed; none on any failure or an empty answer (20 s).
std::optional<std::string> gh_viewer_login();

// The state file: one compact object keyed by the numbers in decimal.
std::string snapshot_text(const PrSnapshot& snapshot);
// None when the text breaks the file's rules (a missing required key, a wrong type).
std::optional<PrSnapshot> read_snapshot(std::string_view text);

// The fields a trigger's filters read.
filters::PullRequestFields filter_fields(const PullRequest& pr);

}  // namespace rovedizi::automations::triggers

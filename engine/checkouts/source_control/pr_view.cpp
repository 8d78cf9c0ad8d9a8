/*
 * Asks gh for one pull request and turns the JSON it prints into a checked summary. gh_pr_view()
 * runs the command and hands its output to read_pr_view(), which passes the parsed object to
 * read_pr_object(). There read_pr_entry() checks that fields are present and have the right type,
 * then summary_from_gh_pull_request() checks their content. Both steps report bad data as
 * InvalidResponse, while a failed run keeps the kind that failed_run_kind() finds.
 */
#include "engine/checkouts/source_control/pr_view.h"

#include <boost/json/object.hpp>

#include "engine/checkouts/source_control/rules.h"
#include "util/git_name.h"
#include "util/json_fields.h"
#include "util/json_read.h"
#include "util/time.h"
#include "util/utf8.h"

namespace rovedizi::source_control {

namespace json = boost::json;
using PullRequestState = registry::pull_requests::ChangeRequestState;

std::expected<ViewedPullRequest, GithubErrorKind> read_pr_view(std::string_view text) {
  auto parsed = util::json_parse(text);
  // Valid JSON is not enough: "[]" parses but is no object, so it is an invalid response.
  if (!parsed || !parsed->is_object()) return std::unexpected(GithubErrorKind::InvalidResponse);
  return read_pr_object(parsed->as_object());
}

// Checks form only: a number of 0, a blank title or an odd url passes here and is left to
// summary_from_gh_pull_request(). One missing or mistyped field rejects the whole entry, so
// callers never get a partly filled one.
std::expected<ViewedPullRequest, GithubErrorKind> read_pr_entry(const json::object& o) {
  const auto invalid = std::unexpected(GithubErrorKind::InvalidResponse);
  auto string_of = [&](std::string_view key) -> std::optional<std::string> {
    auto it = o.find(key);
    if (it == o.end() || !it->value().is_string()) return std::nullopt;
    return std::string(it->value().as_string());
  };
  auto number = o.find("number");
  auto cross = o.find("isCrossRepository");
  auto owner = o.find("headRepositoryOwner");
  auto title = string_of("title");
  auto url = string_of("url");
  auto state = string_of("state");
  auto base = string_of("baseRefName");
  auto head = string_of("headRefName");
  auto updated = string_of("updatedAt");
  if (number == o.end() || cross == o.end() || owner == o.end() || !title || !url || !state ||
      !base || !head || !updated)
    return invalid;
  // The flag must be a boolean, but its value is not carried into the result.
  if (!cross->value().is_bool()) return invalid;
  if (!owner->value().is_null() && !owner->value().is_object()) return invalid;
  // The owner of the head repository is null or an object whose login is a text.
  std::string head_owner;
  // A null owner skips this block and leaves head_owner empty, which is not an error.
  if (owner->value().is_object()) {
    auto login = owner->value().as_object().find("login");
    if (login == owner->value().as_object().end() || !login->value().is_string()) return invalid;
    head_owner = std::string(login->value().as_string());
  }
  const auto read_number = util::json_fields::as_u64(number->value());
  if (!read_number) return invalid;
  auto time = util::parse_rfc3339(*updated);
  if (!time) return invalid;
  ViewedPullRequest out;
  // The match is exact: "open" in lower case or an unknown state makes the entry invalid instead
  // of falling back to a default.
  if (*state == "OPEN") {
    out.summary.state = PullRequestState::Open;
  } else if (*state == "CLOSED") {
    out.summary.state = PullRequestState::Closed;
  } else if (*state == "MERGED") {
    out.summary.state = PullRequestState::Merged;
  } else {
    return invalid;
  }
  out.summary.provider = "github";
  out.summary.number = *read_number;
  out.summary.title = std::move(*title);
  out.summary.url = std::move(*url);
  out.summary.base_ref = std::move(*base);
  out.summary.head_ref = std::move(*head);
  out.updated_at = *time;
  out.head_owner = std::move(head_owner);
  return out;
}

std::expected<PullRequestSummary, GithubErrorKind> summary_from_gh_pull_request(
    PullRequestSummary summary) {
  const auto invalid = std::unexpected(GithubErrorKind::InvalidResponse);
  if (summary.number == 0) return invalid;
  if (util::is_blank(summary.title) || util::is_blank(summary.base_ref) ||
      util::is_blank(summary.head_ref))
    return invalid;
  // The url is replaced by what web_address() returns, so it can differ from the text gh printed.
  auto address = web_address(summary.url);
  if (!address) return invalid;
  summary.url = std::move(*address);
  return summary;
}

std::expected<ViewedPullRequest, GithubErrorKind> read_pr_object(const json::object& o) {
  auto entry = read_pr_entry(o);
  if (!entry) return entry;
  // The summary is moved out, checked and put back below; updated_at and head_owner stay in the
  // entry untouched.
  auto summary = summary_from_gh_pull_request(std::move(entry->summary));
  if (!summary) return std::unexpected(summary.error());
  entry->summary = std::move(*summary);
  return entry;
}

// Without a selector gh picks the pull request of the branch checked out in `cwd`. The parameters
// are taken by value because the coroutine may outlive the caller's own objects while it waits.
boost::asio::awaitable<std::expected<ViewedPullRequest, GithubErrorKind>> gh_pr_view(
    std::optional<std::string> selector, std::optional<std::filesystem::path> cwd,
    RunnerPtr runner) {
  // gh reads a selector that begins with "-" as one of its options; none is ever started so.
  if (selector && util::git_name_fault(*selector))
    co_return std::unexpected(GithubErrorKind::Unavailable);
  CommandSpec spec;
  spec.program = "gh";
  spec.args = arg_list("pr", "view");
  // Goes in right after "pr view", at index 2, as a single argument.
  if (selector) spec.args.push_back(*selector);
  spec.args.emplace_back("--json");
  spec.args.emplace_back(kLinkViewFields);
  // Keeps gh from stopping to ask a question that nobody would answer.
  spec.env.emplace_back("GH_PROMPT_DISABLED", "1");
  spec.cwd = std::move(cwd);
  auto running = runner->run(std::move(spec));
  auto ran = co_await std::move(running);
  // Has to come before the next line, which reads the output of `ran` without checking it again.
  if (auto kind = failed_run_kind(ran)) co_return std::unexpected(*kind);
  co_return read_pr_view(ran->stdout_bytes);
}

}  // namespace rovedizi::source_control

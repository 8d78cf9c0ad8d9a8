/*
 * Parses pull-request addresses into a canonical form and folds check runs into one state. The
 * parser cuts the text down step by step and rebuilds the address from the checked parts. The
 * builder only records flags in add, so the order of runs does not matter, and finish ranks those
 * flags.
 */
#include "proto/pull_request.h"

#include <array>

#include "proto/unicode.h"
#include "util/ascii.h"
#include "util/decimal.h"

namespace rovedizi::proto {
namespace {

bool is_repo_part(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part) {
    bool ok = util::is_ascii_alnum(c) || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<PullRequestRef> parse_github_pr_url(std::string_view text) {
  text = unicode::trim(text);
  if (!text.starts_with(kGithubWeb)) return std::nullopt;
  auto rest = text.substr(kGithubWeb.size());
  // Cutting here first keeps a slash inside a query or fragment from counting as a path separator.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::array<std::string_view, 4> segments;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) {
      // Only the fourth segment may lack a slash after it; when it has one, the remaining text
      // stays in rest and is ignored.
      if (i + 1 < segments.size()) return std::nullopt;
      segments[i] = rest;
      rest = {};
    } else {
      segments[i] = rest.substr(0, slash);
      rest = rest.substr(slash + 1);
    }
  }
  const auto& [owner, name, pull, digits] = segments;
  if (!is_repo_part(owner) || !is_repo_part(name) || pull != "pull") return std::nullopt;
  auto number = util::parse_unsigned_decimal(digits);
  if (!number || *number == 0) return std::nullopt;
  PullRequestRef ref;
  ref.repo = std::string(owner) + "/" + std::string(name);
  // Printing the parsed number drops leading zeros and a plus sign, so "007" becomes "/pull/7".
  ref.url = std::string(kGithubWeb) + ref.repo + "/pull/" + std::to_string(*number);
  ref.number = *number;
  return ref;
}

bool is_failing_conclusion(std::string_view word) {
  return word == "ERROR" || word == "FAILURE" || word == "TIMED_OUT" || word == "CANCELLED" ||
         word == "ACTION_REQUIRED" || word == "STARTUP_FAILURE";
}

void CheckSummaryBuilder::add(std::string_view conclusion, std::string_view state,
                              std::string_view status) {
  ++count_;
  // The first non-empty text decides alone, so a state of "SUCCESS" outweighs a status of
  // "PENDING". If all three are empty, the run counts as pending.
  auto word = util::ascii_upper(!conclusion.empty() ? conclusion : !state.empty() ? state : status);
  if (is_failing_conclusion(word)) {
    failed_ = true;
  } else if (word == "SUCCESS") {
    any_success_ = true;
  } else if (word != "NEUTRAL" && word != "SKIPPED") {
    pending_ = true;
  }
}

CheckSummary CheckSummaryBuilder::finish() const {
  // The order of these tests is the ranking: one failure outweighs pending runs, and Skipped is
  // left for lists with only neutral or skipped runs.
  if (count_ == 0) return {0, CheckState::NoChecks};
  if (failed_) return {count_, CheckState::Failed};
  if (pending_) return {count_, CheckState::Pending};
  if (!any_success_) return {count_, CheckState::Skipped};
  return {count_, CheckState::Passed};
}

}  // namespace rovedizi::proto

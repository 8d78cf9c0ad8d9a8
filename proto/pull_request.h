#pragma once

// GitHub pull-request addresses in canonical form, and the reduction of a pull request's
// check runs to one state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rovedizi::proto {

inline constexpr std::string_view kGithubWeb = "https://github.com/";

struct PullRequestRef {
  std::string repo;          // "owner/name"
  std::string url;           // "https://github.com/owner/name/pull/<number>"
  std::uint64_t number = 0;  // never 0
  friend bool operator==(const PullRequestRef&, const PullRequestRef&) = default;
};

// Reads a pull-request address; surrounding whitespace, a query, a fragment and anything
// after ".../pull/<number>/" are ignored.
std::optional<PullRequestRef> parse_github_pr_url(std::string_view text);

// "ERROR", "FAILURE", "TIMED_OUT", "CANCELLED", "ACTION_REQUIRED", "STARTUP_FAILURE" exactly.
bool is_failing_conclusion(std::string_view word);

enum class CheckState { NoChecks, Pending, Passed, Skipped, Failed };

struct CheckSummary {
  std::size_t count = 0;
  CheckState state = CheckState::NoChecks;
  friend bool operator==(const CheckSummary&, const CheckSummary&) = default;
};

// Folds check runs one at a time; `add` takes a run's conclusion, state and status texts
// (empty when absent).
class CheckSummaryBuilder {
 public:
  void add(std::string_view conclusion, std::string_view state, std::string_view status);
  CheckSummary finish() const;

 private:
  std::size_t count_ = 0;
  bool failed_ = false;
  bool pending_ = false;
  bool any_success_ = false;
};

// The summary of a list of check runs: any record with text fields `conclusion`, `state` and
// `status`.
template <class Runs>
CheckSummary summarize_check_runs(const Runs& runs) {
  CheckSummaryBuilder builder;
  for (const auto& run : runs) builder.add(run.conclusion, run.state, run.status);
  return builder.finish();
}

}  // namespace rovedizi::proto

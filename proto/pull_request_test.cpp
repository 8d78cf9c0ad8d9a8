/*
 * Runs the address parser and the check-run summary over tables of cases. Address rows compare the
 * whole reference, so the repository, the rebuilt address and the number must all match. Summary
 * rows go through summarize_check_runs and so exercise the builder as well.
 */
#include "proto/pull_request.h"

#include <gtest/gtest.h>

#include <vector>

namespace rovedizi::proto {
namespace {

TEST(PullRequestUrl, CanonicalFormAndRefusals) {
  struct Case {
    std::string text;
    // Without a value, the address must be refused.
    std::optional<PullRequestRef> ref;
  };
  // There is no slash at the end, so the row that adds "//app/pull/1" really tests an empty owner.
  const std::string gh = "https://github.com";
  // 18446744073709551615 is the largest 64-bit unsigned number and must survive; one more has to
  // be refused rather than wrap around. The scheme and host are matched exactly, so "http" and
  // "GitHub.com" both fail.
  const Case cases[] = {
      {"  " + gh + "/acme/app/pull/42?tab=files  ",
       PullRequestRef{"acme/app", gh + "/acme/app/pull/42", 42}},
      {gh + "/acme/app/pull/007", PullRequestRef{"acme/app", gh + "/acme/app/pull/7", 7}},
      {gh + "/acme/app/pull/12/files", PullRequestRef{"acme/app", gh + "/acme/app/pull/12", 12}},
      {gh + "/acme/app/pull/12/", PullRequestRef{"acme/app", gh + "/acme/app/pull/12", 12}},
      {gh + "/acme/app/pull/12#x", PullRequestRef{"acme/app", gh + "/acme/app/pull/12", 12}},
      {gh + "/acme/app/pull/+5", PullRequestRef{"acme/app", gh + "/acme/app/pull/5", 5}},
      {gh + "/a.b_c-d/x.y/pull/1", PullRequestRef{"a.b_c-d/x.y", gh + "/a.b_c-d/x.y/pull/1", 1}},
      {gh + "/acme/app/pull/18446744073709551615",
       PullRequestRef{"acme/app", gh + "/acme/app/pull/18446744073709551615",
                      18446744073709551615u}},
      {gh + "/acme/app/pull/18446744073709551616", std::nullopt},
      {gh + "/acme/app/pull/0", std::nullopt},
      {gh + "/acme/app/issues/42", std::nullopt},
      {gh + "/acme/app/pull/", std::nullopt},
      {gh + "/acme/app/pull", std::nullopt},
      {gh + "/acme/app/pull/x1", std::nullopt},
      {gh + "/acme/app/pull/+", std::nullopt},
      {gh + "/acme/app/pull/-1", std::nullopt},
      {gh + "/ac me/app/pull/1", std::nullopt},
      {gh + "/acmé/app/pull/1", std::nullopt},
      {gh + "//app/pull/1", std::nullopt},
      {"http://github.com/acme/app/pull/1", std::nullopt},
      {"https://GitHub.com/acme/app/pull/1", std::nullopt},
      {"see " + gh + "/acme/app/pull/1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_github_pr_url(c.text), c.ref) << c.text;
  }
}

// summarize_check_runs is a template that needs just these three field names, so a plain struct is
// enough.
struct CheckRunFields {
  std::string conclusion, state, status;
};

TEST(CheckRuns, Summaries) {
  struct Case {
    std::vector<CheckRunFields> runs;
    CheckState state;
  };
  // Lower-case "success" passes because add raises the case first. An unknown word such as "STALE"
  // and a run with no text at all both count as pending, while "timed_out" in the state wins over
  // a completed status.
  const Case cases[] = {
      {{}, CheckState::NoChecks},
      {{{"success", "", ""}, {"neutral", "", ""}}, CheckState::Passed},
      {{{"", "", "QUEUED"}, {"FAILURE", "", ""}}, CheckState::Failed},
      {{{"SUCCESS", "", ""}, {"", "", "QUEUED"}}, CheckState::Pending},
      {{{"SKIPPED", "", ""}, {"NEUTRAL", "", ""}}, CheckState::Skipped},
      {{{"SUCCESS", "", ""}, {"", "", ""}}, CheckState::Pending},
      {{{"", "timed_out", "COMPLETED"}}, CheckState::Failed},
      {{{"", "SUCCESS", "PENDING"}}, CheckState::Passed},
      {{{"STALE", "", ""}}, CheckState::Pending},
  };
  for (const auto& c : cases) {
    auto summary = summarize_check_runs(c.runs);
    // Neutral, skipped and pending runs are counted too.
    EXPECT_EQ(summary.count, c.runs.size());
    EXPECT_EQ(summary.state, c.state);
  }
  EXPECT_TRUE(is_failing_conclusion("STARTUP_FAILURE"));
  // The bare function compares exactly; ignoring case is the work of add.
  EXPECT_FALSE(is_failing_conclusion("failure"));
}

}  // namespace
}  // namespace rovedizi::proto

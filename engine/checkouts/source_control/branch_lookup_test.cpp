// The pull request of a checkout's branch: the choice among gh's list (table cases), and the
// real gh against the fake GitHub on a real repository for the head-name candidates, the
// default-branch question and the failure kinds.
#include "engine/checkouts/source_control/branch_lookup.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <cstdlib>

#include "engine/checkouts/repos/testing/git_fixture.h"
#include "store/testing/temp_store.h"
#include "tests/github_fake/fake_github.h"
#include "util/testing/run_until_done.h"
#include "util/time.h"

namespace rovedizi::source_control {
namespace {

namespace json = boost::json;
using registry::pull_requests::ChangeRequestState;
using testing::GithubRequest;
using testing::GithubResponse;

// Builds one listed entry for the choice test. The default head "feature" and owner "octo" are the
// ones that test asks for, so a case spells them out just where it differs. `updated` has to be
// valid RFC 3339 text, as the parse result is dereferenced directly.
ViewedPullRequest entry(std::uint64_t number, ChangeRequestState state, std::string updated,
                        std::string head = "feature", std::string owner = "octo") {
  ViewedPullRequest pr;
  pr.summary.provider = "github";
  pr.summary.number = number;
  pr.summary.title = "PR " + std::to_string(number);
  pr.summary.url = "https://github.com/octo/widgets/pull/" + std::to_string(number);
  pr.summary.state = state;
  pr.summary.base_ref = "main";
  pr.summary.head_ref = std::move(head);
  pr.updated_at = *util::parse_rfc3339(updated);
  pr.head_owner = std::move(owner);
  return pr;
}

TEST(BranchPullRequestChoice, OpenFirstThenLatestThenHighestNumberFromTheOwnersOwnBranch) {
  constexpr auto Open = ChangeRequestState::Open;
  constexpr auto Merged = ChangeRequestState::Merged;
  // A day apart, so the update time would decide each two-entry case unless state outranks it or
  // the times are equal.
  const auto early = "2024-05-01T10:00:00Z";
  const auto late = "2024-05-02T10:00:00Z";
  struct Case {
    std::string name;
    std::vector<ViewedPullRequest> entries;
    bool on_default;
    std::optional<std::uint64_t> chosen;
  };
  // In the first case #1 is a day newer, yet #2 wins because being open is compared before time.
  // In the last two-entry case the merged #1 is dropped before any ranking, since the default
  // branch keeps open entries only. With both merged at `late`, state and time tie, so 2 > 1
  // decides.
  const std::vector<Case> cases{
      {"open beats a later merged", {entry(1, Merged, late), entry(2, Open, early)}, false, 2},
      {"the later of two merged", {entry(1, Merged, late), entry(2, Merged, early)}, false, 1},
      {"equal times: the higher number",
       {entry(1, Merged, late), entry(2, Merged, late)},
       false,
       2},
      {"forks never count", {entry(1, Open, late, "feature", "someone")}, false, std::nullopt},
      {"the owner ignoring case", {entry(1, Open, late, "feature", "OCTO")}, false, 1},
      {"another head branch", {entry(1, Open, late, "feature-2")}, false, std::nullopt},
      {"on the default branch only open ones", {entry(1, Merged, late)}, true, std::nullopt},
      {"on the default branch an open one",
       {entry(1, Merged, late), entry(2, Open, early)},
       true,
       2},
      {"nothing listed", {}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto chosen = pick_branch_pull_request(c.entries, "feature", "octo", c.on_default);
    // Holding the number in an optional lets "nothing chosen" and a chosen number go through the
    // same comparison.
    std::optional<std::uint64_t> number;
    if (chosen) number = chosen->number;
    EXPECT_EQ(number, c.chosen) << c.name;
  }
}

// Runs the whole lookup with real git and gh processes, with the fake GitHub answering. `dir_` is
// declared first and so destroyed last, after the fake whose path lies inside it.
class BranchLookupAgainstFake : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the first git command, so the fixture's own repository setup already runs in
    // the isolated environment.
    repos::testing::isolate_git_env();
    ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
    github_ = std::make_unique<testing::FakeGithub>(dir_.path() / "github");
    github_->sign_in("octocat");
    github_->apply_env();
    repo_ = dir_.path() / "repo";
    repos::testing::init_repo(repo_);
    repos::testing::commit(repo_, "first");
    // The owner "octo" in this address is what the lookup compares with each entry's head owner; a
    // node owned by "someone" therefore counts as a fork.
    repos::testing::git(repo_, {"remote", "add", "origin", "https://github.com/octo/widgets.git"});
  }

  // The lookup for the checkout on `branch`.
  BranchLookup lookup(const std::string& branch) {
    // `-B` creates the branch or resets an existing one, so a test may look up the same branch
    // twice.
    repos::testing::git(repo_, {"checkout", "-q", "-B", branch});
    auto runner = system_runner();
    auto remote = util::testing::run_until_complete(io_, origin_url(*runner, repo_));
    // Throws because gtest's ASSERT macros return without a value and cannot be used in a function
    // that returns a result.
    if (!remote) throw std::runtime_error("no checkout remote");
    return util::testing::run_until_complete(io_, gh_pr_list_with_default_branch(*remote, runner));
  }

  // The head names gh was asked for, in order.
  std::vector<std::string> heads_asked() {
    // Filters the fake's request log; requests that are no pull-request list, or carry no string
    // head, are left out.
    std::vector<std::string> heads;
    for (const auto& r : github_->requests()) {
      if (!r.is_graphql("PullRequestList")) continue;
      auto variables = r.variables();
      if (auto* head = variables.if_contains("headBranch"); head && head->is_string())
        heads.emplace_back(head->as_string());
    }
    return heads;
  }

  store::testing::TempDir dir_;
  boost::asio::io_context io_;
  std::unique_ptr<testing::FakeGithub> github_;
  std::filesystem::path repo_;
};

TEST_F(BranchLookupAgainstFake, TheSecondHeadNameFindsTheOpenPullRequest) {
  github_->set_handler([](const GithubRequest& r) {
    if (!r.is_graphql("PullRequestList")) return GithubResponse::not_found();
    auto variables = r.variables();
    const auto* head = variables.if_contains("headBranch");
    // Only the bare name gets an entry. "octo:feature" gets an empty list, which makes the lookup
    // go on to its next candidate instead of ending with none.
    if (head && head->is_string() && head->as_string() == "feature")
      return testing::pull_request_list_answer(
          json::array{testing::pull_request_list_node(12, "OPEN", "feature", "octo")});
    return testing::pull_request_list_answer(json::array{});
  });
  auto found = lookup("feature");
  ASSERT_TRUE(found) << github_error_text(found.error());
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->number, 12u);
  EXPECT_EQ((*found)->url, "https://github.com/octo/widgets/pull/12");
  // Proves the order of the candidates as well as that both were needed.
  EXPECT_EQ(heads_asked(), (std::vector<std::string>{"octo:feature", "feature"}))
      << "requests: " << github_->request_count();
}

// Merged #3 has the checkout's own head "main" and git has no default branch on record, so the
// lookup asks GitHub. The answer "main" equals the current branch, #3 is dropped as not open, and
// the result is a successful "none".
TEST_F(BranchLookupAgainstFake, OnTheDefaultBranchAMergedPullRequestIsNoneAndGithubNamesIt) {
  github_->set_handler([](const GithubRequest& r) {
    if (r.is_graphql("PullRequestList"))
      return testing::pull_request_list_answer(
          json::array{testing::pull_request_list_node(3, "MERGED", "main", "octo")});
    if (r.is_graphql("defaultBranchRef"))
      return GithubResponse::json(
          json::parse(R"({"data":{"repository":{"defaultBranchRef":{"name":"main"}}}})"));
    return GithubResponse::not_found();
  });
  auto found = lookup("main");
  ASSERT_TRUE(found) << github_error_text(found.error());
  EXPECT_EQ(*found, std::nullopt);
  std::size_t repo_views = 0;
  // A list request may match "defaultBranchRef" too, so those are excluded; what remains is the
  // separate repository question, expected exactly once.
  for (const auto& r : github_->requests())
    repo_views += (r.is_graphql("defaultBranchRef") && !r.is_graphql("PullRequestList")) ? 1 : 0;
  EXPECT_EQ(repo_views, 1u);
}

TEST_F(BranchLookupAgainstFake, OnlyTheChosenEntryIsJudged) {
  // A fork's entry with a blank title is passed over; the chosen one with a blank title fails.
  std::string chosen_title = "Widgets";
  // Captures by reference, so changing `chosen_title` below alters the second lookup's answer
  // without a new handler.
  github_->set_handler([&](const GithubRequest& r) {
    if (!r.is_graphql("PullRequestList")) return GithubResponse::not_found();
    // Number 4 is removed by the owner comparison before any summary is checked, which is why its
    // blank title does no harm.
    auto fork = testing::pull_request_list_node(4, "OPEN", "feature", "someone");
    fork["title"] = "  ";
    auto own = testing::pull_request_list_node(5, "OPEN", "feature", "octo");
    own["title"] = chosen_title;
    return testing::pull_request_list_answer(json::array{fork, own});
  });
  auto found = lookup("feature");
  ASSERT_TRUE(found) << github_error_text(found.error());
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->number, 5u);
  chosen_title = " ";
  auto blank = lookup("feature");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), GithubErrorKind::InvalidResponse);
}

TEST_F(BranchLookupAgainstFake, FailuresHaveTheirKinds) {
  // gh expects a GraphQL object, so a bare array makes gh itself exit with an error. That gives
  // RequestFailed from the run, not InvalidResponse from reading its output.
  github_->set_handler([](const GithubRequest&) { return GithubResponse::json(json::array{}); });
  // An answer gh itself cannot read fails its run.
  auto unreadable = lookup("feature");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), GithubErrorKind::RequestFailed);

  // Host, owner and repository stay unset while a head candidate is given, so the missing names,
  // not an empty candidate list, cause the result.
  CheckoutRemote unparsed;
  unparsed.toplevel = repo_.string();
  unparsed.headBranch = "feature";
  unparsed.headCandidates = {"feature"};
  // Taken just before the call; an equal count afterwards shows that gh was never sent to GitHub.
  const auto before = github_->request_count();
  auto unavailable = util::testing::run_until_complete(
      io_, gh_pr_list_with_default_branch(unparsed, system_runner()));
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error(), GithubErrorKind::Unavailable);
  EXPECT_EQ(github_->request_count(), before);
}

}  // namespace
}  // namespace rovedizi::source_control

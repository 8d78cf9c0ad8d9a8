// The pull-request side's git calls, through the system runner, against a repository whose own
// configuration names programs and hooks: none of them runs.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "engine/checkouts/repos/testing/hostile_config.h"
#include "engine/checkouts/source_control/pr_view.h"
#include "engine/checkouts/source_control/repository.h"
#include "tests/github_fake/fake_github.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::source_control {
namespace {

// The three commands share one repository, so the last check covers them all together. The success
// check inside the loop matters as well: a git that failed early would start no program either and
// prove nothing.
TEST(SourceControlHostileConfig, GitCallsStartNoProgramOfTheRepository) {
  repos::testing::HostileConfigRepo hostile;
  auto runner = system_runner();
  for (std::vector<std::string> args :
       {std::vector<std::string>{"status", "--porcelain"}, {"diff", "--stat"}, {"log", "-1"}}) {
    // A fresh context per command, because an io_context that ran out of work stays stopped until
    // it is restarted.
    boost::asio::io_context io;
    auto out = util::testing::run_until_done(io, run_git(*runner, hostile.repo, args));
    EXPECT_TRUE(out) << args.front();
  }
  EXPECT_EQ(hostile.ran(), "");
}

TEST(SourceControlHostileConfig, TheGitsGhRunsItselfReadTheGuardsSettingsOverTheRepositorys) {
  repos::testing::HostileProgramsRepo hostile;
  ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
  testing::FakeGithub github(hostile.tmp.path() / "github");
  github.sign_in("octocat");
  github.apply_env();
  // The call below gives no selector, so gh has to find the repository through its git remotes;
  // this one gives it a GitHub address.
  repos::testing::git(hostile.repo, {"remote", "add", "gh", "https://github.com/octo/widgets.git"});
  repos::testing::GitParamTrace trace(hostile.tmp.path() / "trace.json",
                                      repos::testing::guarded_hostile_values());
  boost::asio::io_context io;
  (void)util::testing::run_until_done(io, gh_pr_view(std::nullopt, hostile.repo, system_runner()));
  // Without this check the two below could pass simply because gh had started no git at all.
  EXPECT_TRUE(trace.ran("remote")) << "gh listed no remotes through git";
  EXPECT_EQ(trace.misread(), std::vector<std::string>{});
  EXPECT_EQ(hostile.ran(), "");
}

}  // namespace
}  // namespace rovedizi::source_control

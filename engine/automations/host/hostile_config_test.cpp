// The automation runner's git calls (a run's diff statistics, the worktree's state) against a
// repository whose own configuration names programs and hooks: none of them runs.

#include <gtest/gtest.h>

#include "engine/automations/host/preflight.h"
#include "engine/automations/host/proc.h"
#include "engine/automations/host/runs.h"
#include "engine/checkouts/repos/testing/hostile_config.h"
#include "tests/github_fake/fake_github.h"
#include "util/utf8.h"

namespace rovedizi::automations {
namespace {

using namespace std::chrono_literals;

TEST(AutomationHostileConfig, RunGitCallsStartNoProgramOfTheRepository) {
  repos::testing::HostileConfigRepo hostile;
  const std::string repo = hostile.repo.string();
  // The parent commit is resolved through the same git wrapper and becomes the diff's base, so the
  // fixture needs at least two commits; without them the test stops here with git's own error.
  auto base = proc::git("git", {"rev-parse", "HEAD~1"}, repo, 30s);
  ASSERT_TRUE(base) << to_string(base.error());
  auto stat = measure_diff(repo, std::string(util::trim(*base)));
  ASSERT_TRUE(stat);
  EXPECT_GE(stat->files, 1u);
  EXPECT_TRUE(proc::git("git", {"status", "--porcelain"}, repo, 30s));
  EXPECT_TRUE(proc::git("git", {"log", "-p", "-1"}, repo, 30s));
  // The one call that is expected to fail. Its failure alone would not show that nothing was
  // started, so the check of `ran()` below covers it too.
  EXPECT_FALSE(proc::git("git", {"fetch", "--quiet", "origin"}, repo, 30s));
  EXPECT_EQ(hostile.ran(), "");
}

TEST(AutomationHostileConfig, RunGitCallsStartNoFilterOrRemoteProgramOfTheRepository) {
  repos::testing::HostileProgramsRepo hostile;
  const std::string repo = hostile.repo.string();
  const std::string worktree = (hostile.tmp.path() / "run").string();
  auto fetched = proc::git("git", {"fetch", "--quiet", "up"}, repo, 30s);
  EXPECT_TRUE(fetched) << to_string(fetched.error());
  // Adding a worktree writes files out, which is when git would run a checkout filter named in the
  // configuration; the status call that follows looks at those fresh files from inside the new
  // worktree.
  auto added = proc::git("git", {"worktree", "add", "-q", "--detach", worktree, "HEAD"}, repo, 30s);
  EXPECT_TRUE(added) << to_string(added.error());
  EXPECT_TRUE(proc::git("git", {"status", "--porcelain"}, worktree, 30s));
  EXPECT_EQ(hostile.ran(), "");
}

TEST(AutomationHostileConfig, TheGitsGhRunsItselfReadTheGuardsSettingsOverTheRepositorys) {
  repos::testing::HostileProgramsRepo hostile;
  ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
  rovedizi::testing::FakeGithub github(hostile.tmp.path() / "github");
  github.sign_in("octocat");
  github.apply_env();
  // Answers just the repository name query; other requests get a not-found, so the lookup below
  // can succeed through that one query alone.
  github.set_handler([](const rovedizi::testing::GithubRequest& request) {
    if (!request.is_graphql("nameWithOwner")) return rovedizi::testing::GithubResponse::not_found();
    return rovedizi::testing::GithubResponse::text(
        R"({"data":{"repository":{"nameWithOwner":"octo/widgets"}}})", "application/json");
  });
  repos::testing::git(hostile.repo, {"remote", "add", "gh", "https://github.com/octo/widgets.git"});
  // The trace has to exist before the lookup, so that the git processes gh starts during it are
  // recorded.
  repos::testing::GitParamTrace trace(hostile.tmp.path() / "trace.json",
                                      repos::testing::guarded_hostile_values());
  ProjectInfo project{"p", "widgets", hostile.repo.string(), std::nullopt};
  EXPECT_EQ(triggers::repo_of_project(project), "octo/widgets");
  // Keeps the next check from passing on nothing: had gh never run `git remote`, there would be no
  // settings to misread.
  EXPECT_TRUE(trace.ran("remote")) << "gh listed no remotes through git";
  EXPECT_EQ(trace.misread(), std::vector<std::string>{});
  EXPECT_EQ(hostile.ran(), "");
}

}  // namespace
}  // namespace rovedizi::automations

#include "engine/checkouts/repos/git_command.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "engine/checkouts/repos/testing/git_fixture.h"

namespace rovedizi::repos {
namespace {

using testing::run;
using testing::TempDir;

class GitCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::isolate_git_env(); }
  // A folder holding only a "git" script with `body`.
  std::string fake_git(const std::string& body) {
    std::filesystem::create_directories(tmp.path() / "bin");
    tmp.script("bin/git", body);
    return (tmp.path() / "bin").string();
  }
  TempDir tmp;
};

using testing::PathGuard;

TEST_F(GitCommandTest, SuccessAnswersTrimmedOutput) {
  testing::init_repo(tmp.path());
  auto out = run(git_at(tmp.path(), "rev-parse", "--is-inside-work-tree"));
  ASSERT_TRUE(out) << engine::to_string(out.error());
  EXPECT_EQ(*out, "true");
}

TEST_F(GitCommandTest, FailureWithStderrReadsGitColonMessage) {
  auto out = run(git_at(tmp.path(), "rev-parse", "--show-toplevel"));
  ASSERT_FALSE(out);
  std::string text = engine::to_string(out.error());
  EXPECT_TRUE(text.starts_with("git: fatal: not a git repository")) << text;
}

TEST_F(GitCommandTest, SilentFailureNamesFirstArgumentAndExitStatus) {
  testing::init_repo(tmp.path());
  auto out = run(git_at(tmp.path(), "show-ref", "--verify", "--quiet", "refs/heads/none"));
  ASSERT_FALSE(out);
  EXPECT_EQ(engine::to_string(out.error()), "git show-ref failed (exit status: 1)");
}

TEST_F(GitCommandTest, SilentFailureWithoutArgumentsNamesQuestionMark) {
  // A "git" on the PATH that fails without a word stands in for git run without arguments.
  PathGuard path(fake_git("#!/bin/sh\nexit 3\n"));
  auto out = run(run_git(std::vector<std::string>{}, std::nullopt));
  ASSERT_FALSE(out);
  EXPECT_EQ(engine::to_string(out.error()), "git ? failed (exit status: 3)");
}

TEST_F(GitCommandTest, MissingGitReportsFailedToStartWithArgumentsAndFolder) {
  PathGuard path((tmp.path() / "empty").string());
  auto out = run(git_at(tmp.path(), "status", "--short"));
  ASSERT_FALSE(out);
  EXPECT_EQ(engine::to_string(out.error()), "git [\"status\", \"--short\"] in Some(\"" +
                                                tmp.path().string() +
                                                "\") failed to start: No such file or directory");
  auto no_dir = run(git_at(std::nullopt, "version"));
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(engine::to_string(no_dir.error()),
            "git [\"version\"] in None failed to start: No such file or directory");
}

TEST_F(GitCommandTest, LargeOutputOnBothStreamsDoesNotStall) {
  // More than a pipe buffer on stdout and stderr at once: the runner must read both together.
  std::string bin = fake_git(
      "#!/bin/sh\n"
      "i=0; while [ $i -lt 4000 ]; do echo 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx' >&2; "
      "echo 'yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy'; i=$((i+1)); done\n");
  PathGuard path(bin + ":/bin:/usr/bin");
  auto exit = run(run_git_exit({"x"}, std::nullopt));
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success());
  EXPECT_EQ(exit->out.size(), 4000u * 47u);
  EXPECT_EQ(exit->err.size(), 4000u * 43u);
}

// A process git leaves behind holding its output pipes once kept the runner reading until that
// process ended; it is killed with git's process group, and git's answer is whole.
TEST_F(GitCommandTest, LeftoverProcessHoldingThePipesDoesNotHoldTheAnswer) {
  std::string bin = fake_git("#!/bin/sh\necho answer\nsleep 600 &\necho warning >&2\nexit 0\n");
  PathGuard path(bin + ":/bin:/usr/bin");
  auto exit = run(run_git_exit({"x"}, std::nullopt));
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success());
  EXPECT_EQ(exit->out, "answer\n");
  EXPECT_EQ(exit->err, "warning\n");
}

TEST_F(GitCommandTest, StandardInputIsTheNullDevice) {
  std::string bin = fake_git("#!/bin/sh\ncat; readlink /proc/self/fd/0 >&2\n");
  PathGuard path(bin + ":/bin:/usr/bin");
  auto exit = run(run_git_exit({"x"}, std::nullopt));
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->out, "");
  EXPECT_EQ(exit->err, "/dev/null\n");
}

TEST(LossyTrimmedTest, ReplacesInvalidBytesAndTrimsUnicodeSpace) {
  EXPECT_EQ(lossy_trimmed("\xC2\xA0 a\xFFz\n\t"), "a\xEF\xBF\xBDz");
}

}  // namespace
}  // namespace rovedizi::repos

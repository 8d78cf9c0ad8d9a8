// The engine's git runner against a repository whose own configuration names programs and hooks:
// the engine's git calls run none of them.

#include <cstdlib>

#include <gtest/gtest.h>

#include "engine/checkouts/repos/git_command.h"
#include "engine/checkouts/repos/testing/hostile_config.h"

namespace rovedizi::repos {
namespace {

using testing::run;

struct EngineCall {
  const char* what;
  std::vector<std::string> args;
  bool succeeds;
};

class HostileConfig : public ::testing::Test {
 protected:
  testing::HostileConfigRepo hostile;
};

TEST_F(HostileConfig, EngineGitCallsRunNoProgramOfTheRepository) {
  const auto& repo = hostile.repo;
  const std::string worktree = (hostile.tmp.path() / "worktree").string();
  const std::vector<EngineCall> calls = {
      {"status", {"--no-optional-locks", "status", "--porcelain=v1", "-z"}, true},
      {"diff stats", {"-C", repo.string(), "diff", "--numstat", "-z", "--find-renames"}, true},
      {"diff patch", {"diff", "--no-color", "--unified=3"}, true},
      {"history with patches", {"log", "-p", "-2"}, true},
      {"show", {"show", "HEAD~1"}, true},
      {"branch switch", {"checkout", "-q", "-b", "elsewhere"}, true},
      {"worktree", {"worktree", "add", "-q", "-b", "side", "--", worktree}, true},
      {"fetch", {"fetch", "--quiet", "origin"}, false},
  };
  for (const auto& call : calls) {
    auto exit = run(run_git_exit(call.args, repo));
    ASSERT_TRUE(exit) << call.what;
    EXPECT_EQ(exit->success(), call.succeeds) << call.what << ": " << exit->err;
    EXPECT_EQ(hostile.ran(), "") << call.what;
  }
}

TEST_F(HostileConfig, PlainGitStartsWhatTheRepositoryNames) {
  // Without the runner's settings the same calls start the repository's programs and hooks.
  const std::string in_repo = "cd '" + hostile.repo.string() + "' && git ";
  for (const char* args : {"status --porcelain", "diff", "log -1", "checkout -q -b plain"})
    (void)std::system((in_repo + args + " >/dev/null 2>&1").c_str());
  const std::string text = hostile.ran();
  for (const char* name : {"fsmonitor", "external", "gpg", "post-checkout"})
    EXPECT_NE(text.find(name), std::string::npos) << name << " in:\n" << text;
}

TEST_F(HostileConfig, DiffOutputIsTheRepositoryContentNotAConversion) {
  auto patch = run(git_at(hostile.repo, "diff", "--unified=0"));
  ASSERT_TRUE(patch) << engine::to_string(patch.error());
  EXPECT_NE(patch->find("+changed"), std::string::npos) << *patch;
  EXPECT_EQ(hostile.ran(), "");
}

}  // namespace
}  // namespace rovedizi::repos

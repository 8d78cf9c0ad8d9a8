// The engine's git runner against a repository whose own configuration names programs and hooks:
// the engine's git calls run none of them.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/checkouts/repos/git_command.h"
#include "engine/checkouts/repos/testing/hostile_config.h"
#include "process/git_guard.h"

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

// The user's own configuration for one test: an ssh command and a credential helper of theirs,
// which write to their own marker.
class UsersGlobalConfig {
 public:
  explicit UsersGlobalConfig(const testing::TempDir& tmp) : marker_(tmp.path() / "users-marker") {
    const std::string file = (tmp.path() / "global.conf").string();
    const std::string out = " >> '" + marker_.string() + "'\n";
    testing::git(tmp.path(),
                 {"config", "--file", file, "core.sshCommand",
                  tmp.script("users-ssh", "#!/bin/sh\necho users-ssh" + out + "exit 1").string()});
    testing::git(tmp.path(),
                 {"config", "--file", file, "credential.helper",
                  tmp.script("users-helper", "#!/bin/sh\necho users-helper" + out +
                                                 "echo username=ada\necho password=secret\n")
                      .string()});
    ::setenv("GIT_CONFIG_GLOBAL", file.c_str(), 1);
  }
  ~UsersGlobalConfig() { ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1); }
  std::string ran() const {
    std::ifstream in(marker_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::filesystem::path marker_;
};

TEST(HostilePrograms, EngineGitRunsNoFilterOrRemoteProgramOfTheRepository) {
  testing::HostileProgramsRepo hostile;
  UsersGlobalConfig users(hostile.tmp);
  const auto& repo = hostile.repo;
  const std::vector<EngineCall> calls = {
      {"snapshot add", {"add", "-A"}, true},
      {"status", {"--no-optional-locks", "status", "--porcelain=v1", "-z"}, true},
      {"diff against the index", {"diff", "--cached", "--numstat"}, true},
      {"commit", {"commit", "-q", "-m", "snapshot"}, true},
      {"fetch", {"fetch", "--quiet", "up"}, true},
      {"push", {"push", "--quiet", "up", "HEAD:refs/heads/pushed"}, true},
      {"fetch over ssh", {"fetch", "--quiet", "sshy"}, false},
  };
  for (const auto& call : calls) {
    auto exit = run(run_git_exit(call.args, repo));
    ASSERT_TRUE(exit) << call.what;
    EXPECT_EQ(exit->success(), call.succeeds) << call.what << ": " << exit->err;
    EXPECT_EQ(hostile.ran(), "") << call.what;
  }
  // A fetch of every remote would reach the repository's upload program: refused.
  auto all = run(run_git_exit({"fetch", "--all", "--quiet"}, repo));
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error(), process::GitGuardError::OwnUploadProgram);
  // A checkout writes the files back through the drivers' smudge side.
  std::filesystem::remove(repo / "file.txt");
  auto restored = run(run_git_exit({"checkout", "--", "file.txt"}, repo));
  ASSERT_TRUE(restored && restored->success()) << (restored ? restored->err : "");
  EXPECT_TRUE(std::filesystem::exists(repo / "file.txt"));
  GitRunOptions asking;
  asking.input = "protocol=https\nhost=example.invalid\n\n";
  auto filled = run(run_git_exit({"credential", "fill"}, repo, asking));
  ASSERT_TRUE(filled && filled->success()) << (filled ? filled->err : "");
  EXPECT_NE(filled->out.find("password=secret"), std::string::npos) << filled->out;
  EXPECT_EQ(hostile.ran(), "");
  // The user's own programs stay.
  const std::string users_ran = users.ran();
  for (const char* name : {"users-ssh", "users-helper"})
    EXPECT_NE(users_ran.find(name), std::string::npos) << name << " in:\n" << users_ran;
}

TEST(HostilePrograms, PlainGitStartsTheRepositorysFiltersAndRemotePrograms) {
  testing::HostileProgramsRepo hostile;
  const std::string in_repo = "cd '" + hostile.repo.string() + "' && git ";
  for (const char* args : {"add -A", "fetch up", "fetch sshy"})
    (void)std::system((in_repo + args + " >/dev/null 2>&1").c_str());
  const std::string text = hostile.ran();
  for (const char* name : {"process", "uploadpack", "ssh"})
    EXPECT_NE(text.find(name), std::string::npos) << name << " in:\n" << text;
}

}  // namespace
}  // namespace rovedizi::repos

// An automation's refs from its settings or its trigger never become git options: the
// no-new-commits preflight and the launch's ref check, driven with each hostile name of the
// repositories' table against a real repository. A name is refused before git runs, or read as
// a revision only; the repository's branches and HEAD stay as they were and no file is written.

#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "engine/automations/host/preflight.h"
#include "engine/automations/host/proc.h"
#include "engine/automations/host/runs.h"
#include "engine/checkouts/repos/testing/hostile_names.h"
#include "util/testing/temp_dir.h"
#include "util/utf8.h"

namespace rovedizi::automations {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using repos::testing::HostileName;
using repos::testing::Judged;

std::string git(const fs::path& dir, std::vector<std::string> args) {
  auto out = proc::git("git", std::move(args), dir.string(), 30s);
  if (!out) throw std::runtime_error(to_string(out.error()));
  return std::string(util::trim(*out));
}

class AutomationHostileNames : public ::testing::TestWithParam<HostileName> {
 protected:
  void SetUp() override {
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_AUTHOR_NAME", "Ada Tester", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "ada@example.com", 1);
    ::setenv("GIT_COMMITTER_NAME", "Ada Tester", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "ada@example.com", 1);
    repo = root / "project";
    fs::create_directories(repo);
    // main (checked out) and other, with other checked out once before: "@{-1}" names it.
    git(repo, {"init", "-q", "-b", "main"});
    git(repo, {"commit", "-q", "--allow-empty", "-m", "first"});
    git(repo, {"checkout", "-q", "-b", "other"});
    git(repo, {"commit", "-q", "--allow-empty", "-m", "other's own"});
    git(repo, {"checkout", "-q", "main"});
    other = git(repo, {"rev-parse", "other"});
    before = state();
  }

  std::string state() {
    std::string text = git(repo, {"for-each-ref", "refs/heads"});
    text += "\nHEAD " + git(repo, {"symbolic-ref", "HEAD"});
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename() == "x") text += "\nstray " + it->path().string();
    }
    return text;
  }
  preflight::Verdict no_new_commits(bool from_settings) {
    preflight::Inputs in;
    in.project_folder = repo.string();
    in.automation_folder = root / "automation";
    NoNewCommits check;
    if (from_settings) {
      check.branch = GetParam().value;
    } else {
      in.watch_ref = GetParam().value;
    }
    return preflight::run_preflight(check, in);
  }

  util::testing::TempDir tmp;
  fs::path root = tmp.path();
  fs::path repo;
  std::string other;
  std::string before;
};

TEST_P(AutomationHostileNames, NoNewCommitsPreflight) {
  const HostileName& name = GetParam();
  for (bool from_settings : {true, false}) {
    auto verdict = no_new_commits(from_settings);
    switch (name.judged) {
      case Judged::Dash:
      case Judged::Nul:
        EXPECT_EQ(verdict.kind, preflight::Verdict::Kind::Error);
        EXPECT_EQ(verdict.reason(), repos::testing::refusal("read", name));
        break;
      case Judged::Invalid:
        EXPECT_EQ(verdict.kind, preflight::Verdict::Kind::Error);
        EXPECT_TRUE(verdict.reason().starts_with("can't read " + name.value + ": git: "))
            << verdict.reason();
        break;
      case Judged::Revision:
        EXPECT_EQ(verdict.kind, preflight::Verdict::Kind::Run) << verdict.reason();
        ASSERT_TRUE(verdict.seen);
        EXPECT_EQ(verdict.seen->second, other);
        break;
    }
    EXPECT_EQ(state(), before);
  }
}

TEST_P(AutomationHostileNames, LaunchRefCheck) {
  const HostileName& name = GetParam();
  const bool refused = name.judged == Judged::Dash || name.judged == Judged::Nul;
  EXPECT_EQ(safe_git_ref(name.value), !refused);
}

INSTANTIATE_TEST_SUITE_P(Names, AutomationHostileNames,
                         ::testing::ValuesIn(repos::testing::hostile_names()),
                         [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace rovedizi::automations

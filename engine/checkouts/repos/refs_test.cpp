/*
 * Runs list_refs and switch_ref with real git on repositories built in a temporary folder. Each
 * test starts from an upstream repository with one commit and, where remote branches matter,
 * clones it. Whether a branch is made before or after the clone decides whether origin's refs in
 * the clone know it, so the order of steps in a test is part of its case.
 */
#include "engine/checkouts/repos/refs.h"

#include <fstream>

#include <gtest/gtest.h>

#include "engine/checkouts/repos/testing/git_fixture.h"
#include "util/read_file.h"

namespace rovedizi::repos {
namespace {

namespace fs = std::filesystem;
using testing::commit;
using testing::git;
using testing::run;
using testing::TempDir;

using Names = std::vector<std::string>;

class RefsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::isolate_git_env();
    upstream = tmp.path() / "upstream";
    testing::init_repo(upstream);
    commit(upstream, "first");
  }
  // A clone of `upstream` (origin/HEAD points at its current branch).
  fs::path clone() {
    // The folder name is fixed, so a test can clone once.
    fs::path dir = tmp.path() / "clone";
    git(tmp.path(), {"clone", "-q", upstream.string(), dir.string()});
    return dir;
  }
  Names refs(const fs::path& dir) {
    auto names = run(list_refs(dir));
    // A failed listing throws, which ends the test with git's text instead of comparing an empty
    // list.
    if (!names) throw std::runtime_error(engine::to_string(names.error()));
    return *names;
  }

  TempDir tmp;
  fs::path upstream;
};

// fix and release/2.0 exist upstream before the clone, so the clone knows them from origin alone.
// feature is checked out, yet main leads because origin/HEAD outranks the current branch.
TEST_F(RefsTest, LocalFirstThenRemoteOnlyWithDefaultInFront) {
  git(upstream, {"branch", "fix"});
  git(upstream, {"branch", "release/2.0"});
  fs::path dir = clone();
  git(dir, {"branch", "feature"});
  git(dir, {"checkout", "-q", "feature"});
  EXPECT_EQ(refs(dir), (Names{"main", "feature", "fix", "release/2.0"}));
}

TEST_F(RefsTest, WithoutRemoteTheCurrentBranchLeads) {
  git(upstream, {"branch", "alpha"});
  git(upstream, {"checkout", "-q", "-b", "zeta"});
  EXPECT_EQ(refs(upstream), (Names{"zeta", "alpha", "main"}));
  // Detached and without a remote there is no default branch, so git's own order stays.
  git(upstream, {"checkout", "-q", "--detach"});
  EXPECT_EQ(refs(upstream), (Names{"alpha", "main", "zeta"}));
}

TEST_F(RefsTest, OtherRemotesAreListedButNotConsultedForTheDefault) {
  fs::path dir = clone();
  // Made after the clone, so the mirror remote is the one that brings this branch in; mirror's
  // main merges with the local one.
  git(upstream, {"branch", "only-there"});
  git(dir, {"remote", "add", "mirror", upstream.string()});
  git(dir, {"fetch", "-q", "mirror"});
  EXPECT_EQ(refs(dir), (Names{"main", "only-there"}));
  // A branch of another remote reaches git's plain checkout, which makes its own guess.
  EXPECT_EQ(run(switch_ref(dir, "only-there")).value(), "only-there");
}

TEST_F(RefsTest, NotARepositoryFails) {
  auto names = run(list_refs(tmp.path()));
  ASSERT_FALSE(names);
  EXPECT_TRUE(engine::to_string(names.error()).starts_with("git: fatal: not a git repository"));
}

TEST_F(RefsTest, SwitchToLocalRemoteOnlyAndTag) {
  git(upstream, {"branch", "remote-only"});
  fs::path dir = clone();
  git(dir, {"branch", "local"});
  git(dir, {"tag", "v1"});
  EXPECT_EQ(run(switch_ref(dir, "local")).value(), "local");
  EXPECT_EQ(run(switch_ref(dir, "remote-only")).value(), "remote-only");
  EXPECT_EQ(git(dir, {"rev-parse", "--abbrev-ref", "remote-only@{upstream}"}),
            "origin/remote-only");
  // A tag detaches the checkout, so the branch answered is empty.
  EXPECT_EQ(run(switch_ref(dir, "v1")).value(), "");
}

TEST_F(RefsTest, SwitchRefusals) {
  // The name is no local or origin branch, so it reaches the last checkout and git's own error
  // comes back.
  auto unknown = run(switch_ref(upstream, "no-such-thing"));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(engine::to_string(unknown.error()).starts_with("git: "))
      << engine::to_string(unknown.error());

  // Refused before git runs: with git missing the answer is still the refusal.
  testing::PathGuard path((tmp.path() / "empty").string());
  auto dashed = run(switch_ref(upstream, "--orphan=x"));
  ASSERT_FALSE(dashed);
  EXPECT_EQ(engine::to_string(dashed.error()),
            "Refusing to switch to \"--orphan=x\": a ref name cannot begin with \"-\"");
}

// The name matches a file and no ref. Read as a path, it would make git restore the file and lose
// the edit; the switch has to fail instead.
TEST_F(RefsTest, SwitchToAFileNameNeverDiscardsItsChanges) {
  std::ofstream(upstream / "file.txt") << "edited\n";
  auto switched = run(switch_ref(upstream, "file.txt"));
  ASSERT_FALSE(switched);
  EXPECT_EQ(util::read_file(upstream / "file.txt").value(), "edited\n");
}

}  // namespace
}  // namespace rovedizi::repos

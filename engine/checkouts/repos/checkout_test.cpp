#include "engine/checkouts/repos/checkout.h"

#include <stdlib.h>

#include <fstream>

#include <gtest/gtest.h>

#include "engine/checkouts/repos/testing/git_fixture.h"

namespace rovedizi::repos {
namespace {

namespace fs = std::filesystem;
using testing::commit;
using testing::git;
using testing::run;
using testing::TempDir;

class CheckoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::isolate_git_env();
    repo = tmp.path() / "repo";
    testing::init_repo(repo);
    commit(repo, "first");
  }
  CheckoutIdentity resolve(const fs::path& folder, const std::string& device = "device-a") {
    auto identity = run(resolve_checkout(device, folder));
    if (!identity) throw std::runtime_error(engine::to_string(identity.error()));
    return *identity;
  }
  TempDir tmp;
  fs::path repo;
};

TEST_F(CheckoutTest, IdentityIsDigestOfDeviceAndCanonicalGitDir) {
  auto identity = resolve(repo);
  EXPECT_EQ(identity.root, repo);
  EXPECT_EQ(identity.git_dir, repo / ".git");
  EXPECT_EQ(identity.checkout_id, device_path_digest("device-a", repo / ".git"));
  EXPECT_EQ(identity.checkout_id.size(), 64u);
  EXPECT_EQ(identity.checkout_id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(DevicePathDigestTest, KnownVector) {
  // SHA-256 of "d" 0x00 "/p".
  EXPECT_EQ(device_path_digest("d", "/p"),
            "0cc1ca49ce14996bd62812bb656841ab93fd7dfa9097445c1309d0583754597b");
}

TEST_F(CheckoutTest, SubFolderAndSymbolicLinkGiveTheSameIdentity) {
  fs::create_directories(repo / "a" / "b");
  fs::create_directory_symlink(repo, tmp.path() / "link");
  auto top = resolve(repo);
  EXPECT_EQ(resolve(repo / "a" / "b").checkout_id, top.checkout_id);
  auto linked = resolve(tmp.path() / "link");
  EXPECT_EQ(linked.checkout_id, top.checkout_id);
  EXPECT_EQ(linked.root, repo);
}

TEST_F(CheckoutTest, LinkedWorktreesAndDevicesGetTheirOwnIdentities) {
  git(repo, {"worktree", "add", "-q", "-b", "one", (tmp.path() / "w1").string()});
  git(repo, {"worktree", "add", "-q", "-b", "two", (tmp.path() / "w2").string()});
  auto w1 = resolve(tmp.path() / "w1");
  auto w2 = resolve(tmp.path() / "w2");
  EXPECT_NE(w1.checkout_id, w2.checkout_id);
  EXPECT_NE(w1.checkout_id, resolve(repo).checkout_id);
  EXPECT_EQ(w1.git_dir, repo / ".git" / "worktrees" / "w1");
  EXPECT_NE(resolve(repo, "device-b").checkout_id, resolve(repo, "device-a").checkout_id);
}

TEST_F(CheckoutTest, GitThatEchoesAnOptionResolvesThroughSeparateCalls) {
  // A git that prints an unknown option back as an extra line.
  std::string real = git(repo, {"--exec-path"}) + "/git";
  fs::create_directories(tmp.path() / "bin");
  tmp.script("bin/git",
             "#!/bin/sh\n"
             "if [ \"$2\" = --show-toplevel ] && [ \"$3\" = --path-format=absolute ]; then\n"
             "  echo --path-format=absolute\nfi\n"
             "exec " +
                 real + " \"$@\"\n");
  testing::PathGuard path((tmp.path() / "bin").string() + ":" + ::getenv("PATH"));
  auto identity = run(resolve_checkout("device-a", repo));
  ASSERT_TRUE(identity) << engine::to_string(identity.error());
  EXPECT_EQ(identity->root, repo);
  EXPECT_EQ(identity->git_dir, repo / ".git");
}

TEST_F(CheckoutTest, OutsideAnyRepositoryFailsWithGitsMessage) {
  auto identity = run(resolve_checkout("device-a", tmp.path()));
  ASSERT_FALSE(identity);
  EXPECT_TRUE(engine::to_string(identity.error()).starts_with("git: fatal: not a git repository"));
}

TEST_F(CheckoutTest, CurrentBranchAndDetachedHead) {
  EXPECT_EQ(run(current_branch(repo)).value(), "main");
  git(repo, {"checkout", "-q", "--detach"});
  EXPECT_EQ(run(current_branch(repo)).value(), "HEAD");
  EXPECT_FALSE(run(current_branch(tmp.path())));
}

TEST_F(CheckoutTest, LocalBranchExistsAndInsideWorkTree) {
  git(repo, {"branch", "feature"});
  EXPECT_TRUE(run(local_branch_exists(repo, "feature")));
  EXPECT_FALSE(run(local_branch_exists(repo, "nope")));
  EXPECT_FALSE(run(local_branch_exists(tmp.path(), "feature")));
  EXPECT_TRUE(run(is_inside_work_tree(repo / ".")));
  EXPECT_FALSE(run(is_inside_work_tree(repo / ".git")));
  EXPECT_FALSE(run(is_inside_work_tree(tmp.path())));
  EXPECT_FALSE(run(is_inside_work_tree(tmp.path() / "missing")));
}

TEST_F(CheckoutTest, MissingGitReadsAsFalse) {
  testing::PathGuard path((tmp.path() / "empty").string());
  EXPECT_FALSE(run(local_branch_exists(repo, "main")));
  EXPECT_FALSE(run(is_inside_work_tree(repo)));
}

TEST_F(CheckoutTest, WorktreeMainRepo) {
  EXPECT_FALSE(worktree_main_repo(repo));
  EXPECT_FALSE(worktree_main_repo(tmp.path()));
  git(repo, {"worktree", "add", "-q", "-b", "w", (tmp.path() / "w").string()});
  EXPECT_EQ(worktree_main_repo(tmp.path() / "w"), repo);

  // A relative gitdir line into a sibling repository's worktrees folder.
  fs::create_directories(repo / ".git" / "worktrees" / "rel");
  fs::create_directories(tmp.path() / "rel");
  std::ofstream(tmp.path() / "rel" / ".git") << "gitdir: ../repo/.git/worktrees/rel\n";
  EXPECT_EQ(worktree_main_repo(tmp.path() / "rel"), repo);

  // Other shapes give nothing.
  fs::create_directories(tmp.path() / "odd");
  std::ofstream(tmp.path() / "odd" / ".git") << "gitdir: /x/y/z\n";
  EXPECT_FALSE(worktree_main_repo(tmp.path() / "odd"));
  std::ofstream(tmp.path() / "odd" / ".git") << "nothing here\n";
  EXPECT_FALSE(worktree_main_repo(tmp.path() / "odd"));
}

}  // namespace
}  // namespace rovedizi::repos

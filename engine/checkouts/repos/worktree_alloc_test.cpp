#include "engine/checkouts/repos/worktree_alloc.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "engine/checkouts/repos/names.h"
#include "engine/checkouts/repos/testing/git_fixture.h"
#include "engine/checkouts/repos/worktree_settings.h"

namespace rovedizi::repos {
namespace {

namespace fs = std::filesystem;
using testing::commit;
using testing::git;
using testing::run;
using testing::TempDir;

using Created = std::expected<CreatedWorktree, engine::EngineError>;

SeedClock fixed(std::uint64_t n) {
  return [n] { return std::optional<std::uint64_t>(n); };
}

class WorktreeAllocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::isolate_git_env();
    repo = tmp.path() / "proj";
    testing::init_repo(repo);
    commit(repo, "first");
    root = tmp.path() / "worktrees";
    use_root(root.string());
  }
  void use_root(const std::string& folder) {
    context.device_id = "device-a";
    context.data_dir = tmp.path() / "data";
    context.worktree_settings = std::make_shared<WorktreeSettingsState>();
    context.worktree_settings->environment_override = fs::path(folder);
  }
  Created create(std::string base = "main", SeedClock clock = fixed(0),
                 std::string repo_path = {}) {
    if (repo_path.empty()) repo_path = repo.string();
    return run(create_worktree(context, repo_path, base, clock));
  }
  static std::string text(const Created& c) { return c ? "ok" : engine::to_string(c.error()); }
  std::string branches() { return git(repo, {"branch", "--format=%(refname:short)"}); }

  TempDir tmp;
  fs::path repo;
  fs::path root;
  RepoContext context;
};

TEST(WorktreeNameTest, NamesBySeed) {
  EXPECT_EQ(worktree_name_for_seed(0), "swift-otter");
  EXPECT_EQ(worktree_name_for_seed(31), "cobalt-harbor");
  EXPECT_EQ(worktree_name_for_seed(155), "sharp-rovedizi");
  EXPECT_EQ(worktree_name_for_seed(2654435769u), "warm-otter");
  EXPECT_EQ(worktree_name_for_seed(123456789), "brave-summit");
  EXPECT_EQ(worktree_name_for_seed(123456789 + 2654435769u), "amber-summit");
}

TEST_F(WorktreeAllocTest, CreatesALinkedWorktreeOnANewBranch) {
  auto created = create();
  ASSERT_TRUE(created) << text(created);
  EXPECT_EQ(created->name, "swift-otter");
  EXPECT_EQ(created->branch, "rovedizi/swift-otter");
  EXPECT_EQ(created->path, (root / "proj" / "swift-otter").string());
  EXPECT_EQ(created->repo_path, repo.string());
  EXPECT_EQ(created->checkout.root, root / "proj" / "swift-otter");
  EXPECT_EQ(created->checkout.git_dir, repo / ".git" / "worktrees" / "swift-otter");
  EXPECT_EQ(git(root / "proj" / "swift-otter", {"branch", "--show-current"}),
            "rovedizi/swift-otter");

  // The taken name is skipped next time: the second try's seed.
  auto second = create();
  ASSERT_TRUE(second) << text(second);
  EXPECT_EQ(second->name, "warm-otter");
}

// Started from a remote branch, the new branch tracks it, as git sets up for a branch name;
// from a local branch or a commit it tracks nothing.
TEST_F(WorktreeAllocTest, ARemoteBaseStaysTheUpstream) {
  const fs::path clone = tmp.path() / "clone";
  git(tmp.path(), {"clone", "-q", repo.string(), clone.string()});
  auto from_remote = create("origin/main", fixed(0), clone.string());
  ASSERT_TRUE(from_remote) << text(from_remote);
  EXPECT_EQ(git(clone, {"rev-parse", "--abbrev-ref", from_remote->branch + "@{upstream}"}),
            "origin/main");
  auto from_local = create("main", fixed(1), clone.string());
  ASSERT_TRUE(from_local) << text(from_local);
  EXPECT_FALSE(
      run(run_git({"config", "--get", "branch." + from_local->branch + ".remote"}, clone)));
}

TEST_F(WorktreeAllocTest, ExistingBranchIsSkipped) {
  git(repo, {"branch", "rovedizi/swift-otter"});
  EXPECT_EQ(create().value().name, "warm-otter");
}

TEST_F(WorktreeAllocTest, RootInsideTheRepositoryIsRefusedBeforeAnything) {
  // The root does not exist yet; it would be created inside the repository all the same.
  use_root((repo / "nested" / "wt").string());
  const std::string before = branches();
  EXPECT_EQ(text(create()), "Worktrees for proj would be created inside the repository at " +
                                repo.string() +
                                ". Choose a different worktree location in "
                                "Settings.");
  EXPECT_FALSE(fs::exists(repo / "nested"));
  EXPECT_EQ(branches(), before);
  // The repository's own parent as the root puts the worktrees into the repository as well.
  use_root(tmp.path().string());
  EXPECT_TRUE(text(create()).starts_with("Worktrees for proj would be created inside"));
}

TEST_F(WorktreeAllocTest, EveryCandidateTakenFailsAndCreatesNothing) {
  for (std::uint64_t t = 0; t < kWorktreeNameTries; ++t) {
    fs::create_directories(root / "proj" / worktree_name_for_seed(t * 2654435769u));
  }
  const std::string before = branches();
  EXPECT_EQ(text(create()), "Could not allocate a worktree name");
  EXPECT_EQ(branches(), before);
}

TEST_F(WorktreeAllocTest, ConcurrentAllocationsNeverShareAName) {
  // Every allocation sees the same clock, so without the reservation all pick the same name and
  // all but one fail in git.
  boost::asio::io_context io;
  std::vector<Created> results;
  constexpr int kCount = 6;
  for (int i = 0; i < kCount; ++i) {
    boost::asio::co_spawn(
        io, create_worktree(context, repo.string(), "main", fixed(0)),
        [&](std::exception_ptr, Created created) { results.push_back(std::move(created)); });
  }
  io.run();
  ASSERT_EQ(results.size(), static_cast<std::size_t>(kCount));
  std::set<std::string> names;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << text(r);
    names.insert(r->name);
  }
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kCount));
}

// Allocation never escapes the worktree root, whatever repository path or base comes in.
TEST_F(WorktreeAllocTest, HostileRepositoryPathsAndBases) {
  git(repo, {"tag", "v1"});
  fs::create_directories(repo / "sub");
  struct Case {
    std::string repo_path;
    std::string base;
    bool ok;
    std::string folder_name;  // the repository folder the worktree goes under
  };
  const Case cases[] = {
      {repo.string(), "main", true, "proj"},
      {repo.string() + "/", "v1", true, "proj"},
      {repo.string() + "/sub/..", "", true, "repo"},
      {repo.string(), "--detach", false, ""},
      {repo.string(), "-b", false, ""},
      {repo.string(), "--orphan=x", false, ""},
      {repo.string(), "../../../etc", false, ""},
      {"/", "main", false, ""},
  };
  std::uint64_t n = 0;
  for (const auto& c : cases) {
    const std::string before = branches();
    auto created = create(c.base, fixed(n++), c.repo_path);
    EXPECT_EQ(created.has_value(), c.ok) << c.repo_path << " " << c.base << ": " << text(created);
    if (created) {
      EXPECT_TRUE(path_starts_with(created->path, root / c.folder_name)) << created->path;
      EXPECT_EQ(fs::path(created->path).parent_path(), root / c.folder_name);
      EXPECT_TRUE(created->branch.starts_with("rovedizi/"));
    } else {
      EXPECT_EQ(branches(), before) << c.base;
    }
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "etc"));
}

TEST_F(WorktreeAllocTest, RelativeRootMeansTheEngineFolderNotTheRepository) {
  fs::path here = fs::current_path();
  fs::current_path(tmp.path());
  use_root("-relative-root");
  auto created = create();
  fs::current_path(here);
  ASSERT_TRUE(created) << text(created);
  EXPECT_EQ(created->path, (tmp.path() / "-relative-root" / "proj" / "swift-otter").string());
  EXPECT_TRUE(fs::is_regular_file(tmp.path() / "-relative-root" / "proj" / "swift-otter" / ".git"));
  EXPECT_FALSE(fs::exists(repo / "-relative-root"));
}

}  // namespace
}  // namespace rovedizi::repos

/*
 * Runs the git identity code against real repositories in a temporary directory and an in-memory
 * registry for device "d1". Some tests call the computation directly and compare identity strings;
 * others add rows, stamp them and read the rows back. The fixture's clock, announcement counter
 * and root cache make writes, skipped writes and cache use visible. The last test needs no
 * repository and checks the cache alone.
 */
#include "engine/checkouts/spaces/space_git.h"

#include <gtest/gtest.h>

#include "engine/checkouts/repos/checkout.h"
#include "engine/checkouts/repos/testing/git_fixture.h"
#include "registry/chats.h"
#include "registry/testing/log_capture.h"

namespace rovedizi::spaces {
namespace {

namespace fs = std::filesystem;
using repos::testing::commit;
using repos::testing::git;
using repos::testing::run;
using repos::testing::TempDir;

class SpaceGitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repos::testing::isolate_git_env();
    // The registry's clock and its change notice both lead back to fixture members, so a test can
    // move the time and count announcements.
    handle.shared = std::make_shared<registry::SharedRegistry>();
    handle.shared->replica.device_id = "d1";
    handle.shared->replica.wall_clock = [this] { return now; };
    handle.notify_changed = [this] { ++announced; };
  }
  // Passes no previous identity, so a failed lookup shows up as an empty repository id and not as
  // an older value.
  SpaceGit compute(const fs::path& folder) {
    return run(compute_space_git("s", "d1", folder, cache, std::nullopt));
  }
  void add_space(std::string id, std::string device, const fs::path& path,
                 std::optional<std::string> github = {}, std::optional<std::string> repo_id = {}) {
    registry::Space space;
    space.id = std::move(id);
    space.device_id = std::move(device);
    space.path = path.string();
    space.github_repo = std::move(github);
    space.repository_id = std::move(repo_id);
    std::lock_guard lock(handle.shared->mutex);
    registry::upsert_space(handle.shared->replica, space);
  }
  registry::Space space(const std::string& id) {
    std::lock_guard lock(handle.shared->mutex);
    return registry::get_space(handle.shared->replica, id).value();
  }
  void stamp(const std::string& id, const fs::path& folder) {
    run(stamp_space_git(handle, "d1", cache, id, folder.string()));
  }

  TempDir tmp;
  registry::RegistryHandle handle;
  std::shared_ptr<RootCommitCache> cache = std::make_shared<RootCommitCache>();
  std::int64_t now = 1'700'000'000'000;
  int announced = 0;
};

TEST_F(SpaceGitTest, RepositoryWithoutCommitsOrRemotesGetsALocalIdentity) {
  fs::path repo = tmp.path() / "repo";
  repos::testing::init_repo(repo);
  fs::create_directories(repo / "sub");
  auto top = compute(repo);
  auto sub = compute(repo / "sub");
  EXPECT_TRUE(top.git_detected);
  // With neither a commit nor a remote, only the digest of the .git directory is left. The
  // subfolder shares that base and adds ":sub", while the checkout id is the same for both.
  EXPECT_EQ(top.repository_id,
            std::optional<std::string>("local:" + repos::device_path_digest("d1", repo / ".git")));
  EXPECT_EQ(sub.repository_id, std::optional<std::string>(*top.repository_id + ":sub"));
  EXPECT_EQ(top.checkout_id, sub.checkout_id);
  EXPECT_EQ(top.checkout_id->size(), 64u);
  EXPECT_FALSE(top.github_repo);
}

TEST_F(SpaceGitTest, CommitIdentityWithTheFolderInsideTheRepository) {
  fs::path repo = tmp.path() / "repo";
  repos::testing::init_repo(repo);
  std::string root = commit(repo, "root");
  commit(repo, "more", "app/web/index.html");
  git(repo, {"remote", "add", "origin", "git@github.com:Octo/Hello.git"});
  auto inside = compute(repo / "app" / "web");
  // HEAD is the second commit here, yet the identity names the first one, the root, followed by
  // the folder below the top.
  EXPECT_EQ(inside.repository_id, std::optional<std::string>("commit:" + root + ":app/web"));
  EXPECT_EQ(inside.github_repo, std::optional<std::string>("Octo/Hello"));
  EXPECT_EQ(compute(repo).repository_id, std::optional<std::string>("commit:" + root));
  // Both computations started from the same HEAD, so the second found the root in the cache and
  // added no entry.
  EXPECT_EQ(cache->size(), 1u);
}

TEST_F(SpaceGitTest, ShallowCloneUsesTheRemoteIdentity) {
  repos::testing::fast_import_linear(tmp.path() / "full", 3);
  fs::path clone = tmp.path() / "clone";
  git(tmp.path(),
      {"clone", "-q", "--depth", "1", "file://" + (tmp.path() / "full").string(), clone.string()});
  git(clone, {"remote", "set-url", "origin", "https://GitHub.com/Octo/Hello.git"});
  auto shallow = compute(clone);
  // The mixed-case host and owner come out in lower case, since the remote form is folded.
  EXPECT_EQ(shallow.repository_id, std::optional<std::string>("github.com/octo/hello"));
  EXPECT_FALSE(shallow.github_repo) << "the GitHub form is case-sensitive about its host";
}

TEST_F(SpaceGitTest, FolderNoLongerARepositoryIsClearedAndAnUnchangedStampWritesNothing) {
  fs::path repo = tmp.path() / "repo";
  repos::testing::init_repo(repo);
  commit(repo, "root");
  add_space("s", "d1", repo);
  stamp("s", repo);
  auto first = space("s");
  EXPECT_TRUE(first.git_detected);
  EXPECT_TRUE(first.repository_id);
  EXPECT_EQ(first.git_checked_at,
            std::optional<registry::TimePoint>(registry::time_from_millis(now)));

  // The clock moves on by a minute, so a second write would show up as a later check time as well
  // as an announcement.
  now += 60'000;
  int before = announced;
  stamp("s", repo);
  EXPECT_EQ(announced, before);
  EXPECT_EQ(space("s").git_checked_at, first.git_checked_at);

  // Without .git the folder is no longer in a work tree, and the stored identity must go and not
  // be kept as the previous one.
  fs::remove_all(repo / ".git");
  stamp("s", repo);
  auto cleared = space("s");
  EXPECT_FALSE(cleared.git_detected);
  EXPECT_FALSE(cleared.checkout_id);
  EXPECT_FALSE(cleared.repository_id);
  EXPECT_FALSE(cleared.github_repo);
}

TEST_F(SpaceGitTest, RowOfAnotherDeviceIsNeverStamped) {
  fs::path repo = tmp.path() / "repo";
  repos::testing::init_repo(repo);
  // The row belongs to "d2" while the stamp runs as "d1". The values differ from the stored ones,
  // so the stamp gets as far as the owner check.
  add_space("s", "d2", repo);
  registry::testing::LogCapture log;
  stamp("s", repo);
  EXPECT_FALSE(space("s").git_detected);
  EXPECT_EQ(log.count("refusing git stamp on space owned by another device"), 1u);
  EXPECT_EQ(log.count("space git presence updated"), 1u);
}

TEST_F(SpaceGitTest, CloudProjectsOfTheSameGithubRepositoryJoinTheClone) {
  fs::path repo = tmp.path() / "repo";
  repos::testing::init_repo(repo);
  std::string root = commit(repo, "root");
  fs::create_directories(repo / "sub");
  git(repo, {"remote", "add", "origin", "https://github.com/Octo/Hello"});
  add_space("s", "d1", repo);
  add_space("sub", "d1", repo / "sub");
  // Four cases: a name that differs only in case, a row with another commit identity, one with the
  // remote form, and one of a different repository. Only the first and third may be moved.
  add_space("cloud-a", "cloud", "/cloud/a", "octo/HELLO", std::nullopt);
  add_space("cloud-b", "cloud", "/cloud/b", "Octo/Hello", "commit:other");
  add_space("cloud-c", "cloud", "/cloud/c", "Octo/Hello", "github.com/octo/hello");
  add_space("cloud-d", "cloud", "/cloud/d", "Octo/Else", std::nullopt);

  // A space in a subfolder regroups nothing.
  stamp("sub", repo / "sub");
  // The subfolder's identity is the root commit plus ":sub", which is not a top-level one, so the
  // grouping is not entered.
  EXPECT_FALSE(space("cloud-a").repository_id);

  registry::testing::LogCapture log;
  stamp("s", repo);
  EXPECT_EQ(space("cloud-a").repository_id, std::optional<std::string>("commit:" + root));
  EXPECT_EQ(space("cloud-c").repository_id, std::optional<std::string>("commit:" + root));
  EXPECT_EQ(space("cloud-b").repository_id, std::optional<std::string>("commit:other"));
  EXPECT_FALSE(space("cloud-d").repository_id);
  // The row keeps its own spelling of the repository name; grouping replaces just the identity.
  EXPECT_EQ(space("cloud-a").github_repo, std::optional<std::string>("octo/HELLO"));
  // Two rows moved in one pass give one log line.
  EXPECT_EQ(log.count("cloud projects grouped with this clone"), 1u);
}

TEST(RootCommitCacheTest, EmptiedWhenFull) {
  RootCommitCache cache;
  // Distinct keys bring the cache exactly to its capacity; the clearing waits for the next insert.
  for (std::size_t i = 0; i < RootCommitCache::kCapacity; ++i) {
    cache.insert(std::to_string(i), "r");
  }
  EXPECT_EQ(cache.size(), RootCommitCache::kCapacity);
  cache.insert("next", "r2");
  // The insert at capacity drops the old entries first and then stores its own, which leaves one.
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.find("next"), std::optional<std::string>("r2"));
  EXPECT_FALSE(cache.find("0"));
}

}  // namespace
}  // namespace rovedizi::spaces

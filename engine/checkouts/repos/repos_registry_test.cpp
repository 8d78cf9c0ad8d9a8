/*
 * Drives the repositories list and its requests against real git repositories in a temporary
 * folder, with nothing mocked. The fixture points a RepoContext at a data folder that does not
 * exist yet, so the first save has to create it. Tests of the list call load and save directly and
 * compare the raw text of `repos.json`; tests of the requests run each coroutine to its end on its
 * own io_context, then check the reply, the list and the disk. Refusals are compared by their full
 * text where this is fixed, so a change of wording fails here.
 */
#include "engine/checkouts/repos/repos_registry.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "engine/checkouts/repos/testing/git_fixture.h"
#include "engine/checkouts/repos/worktree_settings.h"
#include "util/blocking.h"
#include "util/read_file.h"

namespace rovedizi::repos {
namespace {

namespace fs = std::filesystem;
using testing::commit;
using testing::git;
using testing::run;
using testing::TempDir;

// GoogleTest builds a new fixture for each test, so no list or repository carries over from one to
// the next.
class ReposRegistryTest : public ::testing::Test {
 protected:
  // The git environment is set before a test starts git, since the user's own configuration could
  // change branch names, identity or hooks.
  void SetUp() override {
    testing::isolate_git_env();
    context.data_dir = tmp.path() / "data";
    context.device_id = "device-a";
    context.worktree_settings = std::make_shared<WorktreeSettingsState>();
  }
  // Folds success and failure into one string, so a failed comparison prints the error itself.
  static std::string text(const RepoResult& result) {
    return result ? "ok" : engine::to_string(result.error());
  }
  // The commit matters: without it HEAD names no commit, and a test could not detach it.
  fs::path make_repo(const std::string& name) {
    fs::path dir = tmp.path() / name;
    testing::init_repo(dir);
    commit(dir, "first");
    return dir;
  }
  // A bare repository with one commit on main, to clone from.
  fs::path make_bare() {
    // Uses the fixed names `work` and `project.git`, so call it once per test; clones are then
    // expected in a folder named `project`.
    fs::path work = make_repo("work");
    fs::path bare = tmp.path() / "remote" / "project.git";
    git(tmp.path(), {"clone", "-q", "--bare", work.string(), bare.string()});
    return bare;
  }
  // The marker for an absent file is not valid JSON, so it cannot be mistaken for a saved list.
  std::string file() {
    return util::read_file(context.data_dir / "repos.json").value_or("<missing>");
  }

  TempDir tmp;
  RepoContext context;
};

TEST_F(ReposRegistryTest, LoadingIsLenient) {
  EXPECT_TRUE(load_repos_registry(context.data_dir).empty());
  fs::create_directories(context.data_dir);
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"  [\"/a\", \"/b\"]  \n", {"/a", "/b"}},
      {"[]", {}},
      {"[\"/a\", 3]", {}},
      {"{\"a\": 1}", {}},
      {"[\"/a\"] trailing", {}},
      {"", {}},
  };
  // One bad element voids the whole list: `["/a", 3]` gives nothing, not `/a`. The temporary
  // stream closes at the end of its statement, so the text is on disk before the load.
  for (const auto& [content, expected] : cases) {
    std::ofstream(context.data_dir / "repos.json") << content;
    EXPECT_EQ(load_repos_registry(context.data_dir), expected) << content;
  }
}

TEST_F(ReposRegistryTest, SavingAppendsOnceInPrettyForm) {
  ASSERT_TRUE(save_repos_registry(context, "/a"));
  ASSERT_TRUE(save_repos_registry(context, "/b"));
  ASSERT_TRUE(save_repos_registry(context, "/a"));
  EXPECT_EQ(file(), "[\n  \"/a\",\n  \"/b\"\n]");
}

TEST_F(ReposRegistryTest, SaveOverAnUnreadableFileKeepsACopy) {
  fs::create_directories(context.data_dir);
  // A cut-off array does not parse, so `/a` is not carried over into the new list and survives
  // just in the copy.
  std::ofstream(context.data_dir / "repos.json") << "[\"/a\",";
  ASSERT_TRUE(save_repos_registry(context, "/b"));
  EXPECT_EQ(file(), "[\n  \"/b\"\n]");
  EXPECT_EQ(util::read_file(context.data_dir / "repos.json.unreadable").value(), "[\"/a\",");
}

TEST_F(ReposRegistryTest, ConcurrentSavesLoseNothing) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back(
        [this, i] { (void)save_repos_registry(context, "/p" + std::to_string(i)); });
  }
  for (auto& t : threads) t.join();
  // Each save reads the list, appends and rewrites it, so two overlapping saves could drop a path.
  // The paths are distinct, hence 8; their order depends on the threads and is not checked.
  EXPECT_EQ(load_repos_registry(context.data_dir).size(), 8u);
}

TEST_F(ReposRegistryTest, AddThenListAndSkipWhatIsGone) {
  fs::path one = make_repo("one");
  fs::path two = make_repo("two");
  // Detaching leaves no branch name, which is why the reply below reads "HEAD".
  git(two, {"checkout", "-q", "--detach"});
  ASSERT_EQ(text(run(add_repo(context, one.string()))), "ok");
  ASSERT_EQ(text(run(add_repo(context, one.string()))), "ok");
  auto added = run(add_repo(context, two.string()));
  ASSERT_TRUE(added);
  EXPECT_EQ(added->path, two.string());
  EXPECT_EQ(added->name, "two");
  EXPECT_EQ(added->defaultBranch, std::optional<std::string>("HEAD"));

  // A folder inside a repository is accepted and recorded as given, not replaced by the
  // repository's root.
  fs::create_directories(one / "sub");
  ASSERT_TRUE(run(add_repo(context, (one / "sub").string())));
  EXPECT_EQ(load_repos_registry(context.data_dir),
            (std::vector<std::string>{one.string(), two.string(), (one / "sub").string()}));

  fs::remove_all(two);
  auto listed = run(list_repos(context));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].path, one.string());
  EXPECT_EQ(listed[0].defaultBranch, std::optional<std::string>("main"));
  EXPECT_EQ(listed[1].name, "sub");
  EXPECT_EQ(load_repos_registry(context.data_dir).size(), 3u) << "skipped paths stay recorded";
}

TEST_F(ReposRegistryTest, TheExistenceCheckAnswersWhileTheBlockingPoolIsBusy) {
  fs::path one = make_repo("one");
  // Every thread of the blocking pool is held, as by work stuck on an unresponsive volume.
  std::atomic<bool> release{false};
  // hardware_concurrency may return 0, so 64 is the floor: 8 cores still give 64 tasks, 32 cores
  // give 128.
  const unsigned held = std::max(64u, 4 * std::thread::hardware_concurrency());
  for (unsigned i = 0; i < held; ++i) {
    boost::asio::post(util::blocking_pool(), [&release] {
      while (!release.load()) std::this_thread::yield();
    });
  }
  // A check queued behind the held tasks could not run before the release below, so the order of
  // these two lines is what the test rests on.
  const bool exists = run(folder_exists_soon(one));
  release = true;
  EXPECT_TRUE(exists);
}

TEST_F(ReposRegistryTest, AddRefusals) {
  std::ofstream(tmp.path() / "plain.txt") << "x";
  EXPECT_EQ(text(run(add_repo(context, (tmp.path() / "plain.txt").string()))),
            "Not a git repository: " + (tmp.path() / "plain.txt").string());
  EXPECT_EQ(text(run(add_repo(context, (tmp.path() / "missing").string()))),
            "No such folder: " + (tmp.path() / "missing").string());
  // A refused path must not even create the list file.
  EXPECT_EQ(file(), "<missing>");
}

TEST_F(ReposRegistryTest, CreateRepo) {
  // The outer spaces are trimmed, then the inner space and the "!" each become a dash: `my-repo-`.
  auto created = run(create_repo(context, " my repo! "));
  ASSERT_TRUE(created) << text(created);
  fs::path target = context.data_dir / "repos" / "my-repo-";
  EXPECT_EQ(created->path, target.string());
  EXPECT_EQ(created->defaultBranch, std::optional<std::string>("main"));
  EXPECT_TRUE(fs::is_directory(target / ".git"));
  EXPECT_EQ(text(run(create_repo(context, "my repo!"))), "Already exists: " + target.string());
  for (const char* bad : {"..", "-", "  ", ".-.", ""}) {
    EXPECT_EQ(text(run(create_repo(context, bad))), "Invalid repository name") << bad;
  }
  // Each two-byte letter gives one dash, not two. In the next case the slash is replaced, so the
  // name stays a single path component.
  EXPECT_EQ(sanitized_repo_name("\xC3\xA9t\xC3\xA9"), std::optional<std::string>("-t-"));
  EXPECT_EQ(sanitized_repo_name("../x"), std::optional<std::string>("..-x"));
}

TEST(CloneFolderNameTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://github.com/o/project.git/", "project"},
      {"https://github.com/o/project.git.git", "project"},
      {"git@github.com:o/r", "r"},
      {"C:\\src\\thing\\", "thing"},
      {"https://h/o/.", "repo"},
      {"https://h/o/..", "repo"},
      {"host:", "repo"},
      {"", "repo"},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(clone_folder_name(url), name) << url;
}

TEST_F(ReposRegistryTest, CloneFromALocalBareRepository) {
  fs::path bare = make_bare();
  // With no parent the clone goes under `repos` in the data folder; the spaces and the final slash
  // are dropped before the name is taken.
  auto cloned = run(clone_repo(context, std::nullopt, "  " + bare.string() + "/ ", std::nullopt));
  ASSERT_TRUE(cloned) << text(cloned);
  fs::path target = context.data_dir / "repos" / "project";
  EXPECT_EQ(cloned->path, target.string());
  EXPECT_EQ(cloned->defaultBranch, std::optional<std::string>("main"));
  EXPECT_EQ(load_repos_registry(context.data_dir), std::vector<std::string>{target.string()});

  // The same repository by another address form is taken as already cloned.
  std::string marker = git(target, {"rev-parse", "HEAD"});
  // This commit exists in the clone alone, so HEAD would be back at `marker` had the second
  // request cloned afresh.
  git(target, {"commit", "-q", "--allow-empty", "-m", "local only"});
  // An empty parent selects the same default folder as none.
  auto again = run(clone_repo(context, "", "file://" + bare.string(), std::nullopt));
  ASSERT_TRUE(again) << text(again);
  EXPECT_NE(git(target, {"rev-parse", "HEAD"}), marker) << "the existing clone was kept";
}

TEST_F(ReposRegistryTest, CloneRefusalsCarryTheAccessNote) {
  fs::path bare = make_bare();
  fs::path parent = tmp.path() / "dest";
  // An empty plain folder is enough to refuse the clone.
  fs::create_directories(parent / "project");
  EXPECT_EQ(text(run(clone_repo(context, parent.string(), bare.string(), std::nullopt))),
            "Already exists: " + (parent / "project").string());
  EXPECT_EQ(text(run(clone_repo(context, (tmp.path() / "nowhere").string(), bare.string(),
                                "GitHub is not connected"))),
            "No such folder: " + (tmp.path() / "nowhere").string() +
                " (no GitHub access: GitHub is not connected)");
  // A clone of another repository already in the target folder is refused as well.
  testing::init_repo(parent / "other" / "project");
  EXPECT_EQ(
      text(run(clone_repo(context, (parent / "other").string(), bare.string(), std::nullopt))),
      "Already exists: " + (parent / "other" / "project").string());
  // No folder `none` exists in the parent, so the request gets as far as git, which fails on the
  // missing source. Git's own words may vary, so just the prefix and the added note are compared.
  auto failed = run(clone_repo(context, parent.string(), (tmp.path() / "none.git").string(),
                               "vault unreachable"));
  ASSERT_FALSE(failed);
  std::string message = engine::to_string(failed.error());
  EXPECT_TRUE(message.starts_with("git: ")) << message;
  EXPECT_TRUE(message.ends_with(" (no GitHub access: vault unreachable)")) << message;
}

}  // namespace
}  // namespace rovedizi::repos

#include "engine/checkouts/repos/branch_checkouts.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include "engine/checkouts/repos/testing/git_fixture.h"
#include "engine/checkouts/repos/worktree_settings.h"

namespace rovedizi::repos {
namespace {

namespace fs = std::filesystem;
using testing::commit;
using testing::git;
using testing::run;
using testing::TempDir;

class BranchCheckoutsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::isolate_git_env();
    repo = tmp.path() / "proj";
    testing::init_repo(repo);
    commit(repo, "first");
    root = tmp.path() / "worktrees";
    context.device_id = "device-a";
    context.data_dir = tmp.path() / "data";
    context.worktree_settings = std::make_shared<WorktreeSettingsState>();
    context.worktree_settings->environment_override = root;
  }
  fs::path add_worktree(const std::string& branch, const fs::path& at) {
    git(repo, {"worktree", "add", "-q", "-b", branch, at.string()});
    return at;
  }
  bool has_branch(const fs::path& dir, const std::string& name) {
    return run(git_at(dir, "show-ref", "--verify", "--quiet", "refs/heads/" + name)).has_value();
  }
  void remove(const std::string& path) { run(remove_worktree(context, repo, path)); }

  TempDir tmp;
  fs::path repo;
  fs::path root;
  RepoContext context;
};

TEST_F(BranchCheckoutsTest, ListBranchesShowsWhereEachIsCheckedOut) {
  fs::path a = add_worktree("feature", tmp.path() / "w" / "a");
  add_worktree("detached", tmp.path() / "w" / "b");
  git(tmp.path() / "w" / "b", {"checkout", "-q", "--detach"});
  auto entries = run(list_branch_checkouts(repo));
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "main");
  EXPECT_TRUE((*entries)[0].current);
  EXPECT_FALSE((*entries)[0].worktreePath);
  EXPECT_EQ((*entries)[1].name, "detached");
  EXPECT_FALSE((*entries)[1].worktreePath);
  EXPECT_EQ((*entries)[2].name, "feature");
  EXPECT_FALSE((*entries)[2].current);
  EXPECT_EQ((*entries)[2].worktreePath, std::optional<std::string>(a.string()));

  git(repo, {"checkout", "-q", "--detach"});
  auto detached = run(list_branch_checkouts(repo));
  ASSERT_TRUE(detached);
  for (const auto& entry : *detached) EXPECT_FALSE(entry.current);
  EXPECT_FALSE(run(list_branch_checkouts(tmp.path())));
}

TEST(ParseWorktreeBranchesTest, MainTreeAndDoubleBranchLinesAreIgnored) {
  auto mapped = parse_worktree_branches(
      "worktree /r\nHEAD 1\nbranch refs/heads/main\n\n"
      "worktree /w/a\nHEAD 2\nbranch refs/heads/x\nbranch refs/heads/y\n\n"
      "worktree /w/b\nHEAD 3\ndetached\n\n"
      "worktree /w/c\n  branch refs/heads/x  \n");
  ASSERT_EQ(mapped.size(), 1u);
  EXPECT_EQ(mapped[0], (std::pair<std::string, std::string>{"x", "/w/c"}));
}

TEST_F(BranchCheckoutsTest, GitThatCannotListWorktreesStillListsBranches) {
  git(repo, {"branch", "other"});
  std::string real = git(repo, {"--exec-path"}) + "/git";
  fs::create_directories(tmp.path() / "bin");
  tmp.script("bin/git",
             "#!/bin/sh\nif [ \"$1\" = worktree ]; then exit 1; fi\nexec " + real + " \"$@\"\n");
  testing::PathGuard path((tmp.path() / "bin").string() + ":" + ::getenv("PATH"));
  auto entries = run(list_branch_checkouts(repo));
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  for (const auto& e : *entries) EXPECT_FALSE(e.worktreePath);
}

TEST_F(BranchCheckoutsTest, DeleteRemovesFolderPrunesAndDeletesEngineBranch) {
  fs::path w = add_worktree("rovedizi/fix-login", root / "proj" / "fix-login");
  commit(w, "unmerged work");
  fs::path keep = add_worktree("feature", root / "proj" / "feature");
  remove(w.string());
  EXPECT_FALSE(fs::exists(w));
  EXPECT_FALSE(has_branch(repo, "rovedizi/fix-login"));
  remove(keep.string());
  EXPECT_FALSE(fs::exists(keep));
  EXPECT_TRUE(has_branch(repo, "feature"));
  EXPECT_EQ(git(repo, {"worktree", "list", "--porcelain"}).find("worktree " + keep.string()),
            std::string::npos);
  // A second removal of the same worktree, and one of a folder that never existed, succeed.
  remove(w.string());
  remove((root / "proj" / "never").string());
}

// Deleting a worktree loses nothing: its edits, untracked files and unmerged commits stay
// under a backup ref; a clean worktree whose branch holds nothing of its own leaves none.
TEST_F(BranchCheckoutsTest, DeleteKeepsTheWorkItWouldLoseUnderABackupRef) {
  auto write = [](const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::trunc) << text;
  };
  commit(repo, "tracked", "tracked.txt");
  fs::path w = add_worktree("rovedizi/busy", root / "proj" / "busy");
  commit(w, "unpushed work");
  const std::string tip = git(w, {"rev-parse", "HEAD"});
  write(w / "tracked.txt", "edited\n");
  write(w / "notes" / "new.txt", "untracked\n");
  write(w / ".gitignore", "*.log\n");
  write(w / "build.log", "ignored\n");
  const std::string ref = "refs/rovedizi/discarded/rovedizi/busy";
  remove(w.string());
  EXPECT_FALSE(fs::exists(w));
  EXPECT_FALSE(has_branch(repo, "rovedizi/busy"));
  EXPECT_EQ(git(repo, {"rev-parse", ref + "^1"}), tip);
  EXPECT_EQ(git(repo, {"show", ref + ":tracked.txt"}), "edited");
  EXPECT_EQ(git(repo, {"show", ref + ":notes/new.txt"}), "untracked");
  EXPECT_FALSE(run(git_at(repo, "cat-file", "-e", ref + ":build.log")));
  EXPECT_NE(git(repo, {"log", "--format=%s", ref}).find("unpushed work"), std::string::npos);

  // The same name discarded again keeps the earlier backup as its second parent.
  fs::path again = add_worktree("rovedizi/busy", root / "proj" / "busy");
  write(again / "tracked.txt", "second\n");
  const std::string first = git(repo, {"rev-parse", ref});
  remove(again.string());
  EXPECT_EQ(git(repo, {"rev-parse", ref + "^2"}), first);
  EXPECT_EQ(git(repo, {"show", ref + ":tracked.txt"}), "second");

  // Clean, on a branch that holds nothing the main branch lacks: no ref.
  fs::path clean = add_worktree("rovedizi/clean", root / "proj" / "clean");
  remove(clean.string());
  EXPECT_FALSE(fs::exists(clean));
  EXPECT_FALSE(run(
      git_at(repo, "rev-parse", "--verify", "--quiet", "refs/rovedizi/discarded/rovedizi/clean")));

  // Kept thirty days, then dropped by the upkeep.
  const auto now = std::chrono::system_clock::now();
  const std::chrono::hours month(24 * 30);
  EXPECT_EQ(run(prune_discarded_work(repo, now + std::chrono::hours(24 * 29), month)), 0u);
  EXPECT_TRUE(run(git_at(repo, "rev-parse", "--verify", "--quiet", ref)));
  EXPECT_EQ(run(prune_discarded_work(repo, now + std::chrono::hours(24 * 31), month)), 1u);
  EXPECT_FALSE(run(git_at(repo, "rev-parse", "--verify", "--quiet", ref)));
  EXPECT_TRUE(has_branch(repo, "main"));
}

// The git commands a removal ran, in order, as git's own event trace tells them: each with its
// arguments and the syncs it made.
struct TracedGit {
  std::vector<std::string> argv;
  std::int64_t syncs = 0;
};

std::vector<TracedGit> read_git_trace(const fs::path& file) {
  std::vector<TracedGit> commands;
  std::map<std::string, std::size_t> by_sid;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    boost::system::error_code ec;
    auto event = boost::json::parse(line, ec);
    if (ec || !event.is_object()) continue;
    const auto& e = event.as_object();
    const auto* sid = e.if_contains("sid");
    const auto* kind = e.if_contains("event");
    if (!sid || !sid->is_string() || !kind || !kind->is_string()) continue;
    const std::string id(sid->as_string());
    if (kind->as_string() == "start") {
      TracedGit command;
      for (const auto& arg : e.at("argv").as_array()) command.argv.emplace_back(arg.as_string());
      by_sid[id] = commands.size();
      commands.push_back(std::move(command));
    } else if (kind->as_string() == "data" && e.contains("key") &&
               e.at("key") == "fsync/hardware-flush" && by_sid.contains(id)) {
      commands[by_sid[id]].syncs += std::stoll(std::string(e.at("value").as_string()));
    }
  }
  return commands;
}

// The backup of a deleted worktree is on disk before anything is removed: every git command
// that writes its objects or its ref syncs what it wrote, and they all run before the removal.
TEST_F(BranchCheckoutsTest, DeleteSyncsTheBackupBeforeRemovingAnything) {
  fs::path w = add_worktree("rovedizi/power", root / "proj" / "power");
  commit(w, "unpushed work");
  std::ofstream(w / "draft.txt") << "unsaved\n";
  const fs::path trace = tmp.path() / "git-trace.json";
  ::setenv("GIT_TRACE2_EVENT", trace.c_str(), 1);
  remove(w.string());
  ::unsetenv("GIT_TRACE2_EVENT");
  EXPECT_FALSE(fs::exists(w));
  EXPECT_EQ(git(repo, {"show", "refs/rovedizi/discarded/rovedizi/power:draft.txt"}), "unsaved");

  auto commands = read_git_trace(trace);
  auto runs = [](const TracedGit& c, std::string_view word) {
    return std::find(c.argv.begin(), c.argv.end(), word) != c.argv.end();
  };
  auto removal = std::find_if(commands.begin(), commands.end(),
                              [&](const TracedGit& c) { return runs(c, "remove"); });
  ASSERT_NE(removal, commands.end());
  for (std::string_view writer : {"add", "write-tree", "commit-tree", "update-ref"}) {
    SCOPED_TRACE(std::string(writer));
    auto it = std::find_if(commands.begin(), commands.end(),
                           [&](const TracedGit& c) { return runs(c, writer); });
    ASSERT_NE(it, commands.end());
    EXPECT_LT(it, removal);
    EXPECT_GT(it->syncs, 0);
  }
}

// Where the backup of a worktree's work cannot be written (here its ref: a file stands where
// the backup refs' folder would go), the delete fails and removes nothing: folder, files,
// branch and registration stay. Once the backup can be written the delete goes through.
TEST_F(BranchCheckoutsTest, DeleteWhoseBackupCannotBeWrittenRemovesNothing) {
  struct Case {
    const char* name;
    std::string branch;
    std::function<void(const fs::path&)> work;
  };
  const std::vector<Case> cases = {
      {"changes not committed", "rovedizi/draft",
       [](const fs::path& w) { std::ofstream(w / "draft.txt") << "unsaved\n"; }},
      {"commits no other branch holds", "rovedizi/unpushed",
       [](const fs::path& w) { commit(w, "unpushed work"); }},
  };
  const fs::path blocker = repo / ".git" / "refs" / "rovedizi";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& branch = c.branch;
    fs::path w = add_worktree(branch, root / "proj" / branch.substr(9));
    c.work(w);
    const std::string tip = git(w, {"rev-parse", "HEAD"});
    std::ofstream(blocker) << "not a folder\n";

    auto refused = run(remove_worktree(context, repo, w.string()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), RemoveWorktreeError::BackupNotMade);
    EXPECT_EQ(to_text(refused.error()),
              "The worktree's work could not be backed up, so nothing was removed");
    EXPECT_TRUE(fs::exists(w / ".git"));
    EXPECT_EQ(git(w, {"rev-parse", "HEAD"}), tip);
    EXPECT_TRUE(has_branch(repo, branch));
    EXPECT_NE(git(repo, {"worktree", "list", "--porcelain"}).find("worktree " + w.string()),
              std::string::npos);
    if (fs::exists(w / "draft.txt")) {
      std::ifstream in(w / "draft.txt");
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "unsaved\n");
    }

    fs::remove(blocker);
    ASSERT_TRUE(run(remove_worktree(context, repo, w.string())));
    EXPECT_FALSE(fs::exists(w));
    EXPECT_FALSE(has_branch(repo, branch));
    EXPECT_EQ(git(repo, {"rev-parse", "refs/rovedizi/discarded/" + branch + "^1"}), tip);
    // The next case blocks the folder again.
    git(repo, {"update-ref", "-d", "refs/rovedizi/discarded/" + branch});
    fs::remove_all(blocker);
  }
}

TEST_F(BranchCheckoutsTest, VanishedFolderIsOnlyPruned) {
  fs::path w = add_worktree("rovedizi/gone", root / "proj" / "gone");
  fs::remove_all(w);
  remove(w.string());
  EXPECT_EQ(git(repo, {"worktree", "list"}).find("gone"), std::string::npos);
  EXPECT_TRUE(has_branch(repo, "rovedizi/gone")) << "no folder, so no branch was read";
}

// Removal with hostile paths: whatever is named, nothing outside this repository's worktrees is
// deleted and no unrelated branch is lost.
TEST_F(BranchCheckoutsTest, HostileRemovalTable) {
  // A second repository with a worktree of its own, on a branch name this repository has too.
  fs::path other = tmp.path() / "other";
  testing::init_repo(other);
  commit(other, "theirs");
  git(other,
      {"worktree", "add", "-q", "-b", "rovedizi/shared", (root / "proj" / "theirs").string()});
  git(repo, {"branch", "rovedizi/shared"});

  // A worktree git no longer knows (its admin folder is gone), under the root: removable.
  fs::path broken = add_worktree("rovedizi/broken", root / "proj" / "broken");
  fs::remove_all(repo / ".git" / "worktrees" / "broken");

  // A folder outside the root with a `.git` file naming another repository's worktree.
  fs::path foreign = tmp.path() / "home" / "important";
  fs::create_directories(foreign);
  std::ofstream(foreign / ".git") << "gitdir: " << (other / ".git" / "worktrees" / "x").string()
                                  << "\n";
  std::ofstream(foreign / "keep.txt") << "precious";

  // A folder outside the root whose `.git` file claims to be a worktree of this repository,
  // which has no record of it.
  fs::path claimant = tmp.path() / "home" / "claimant";
  fs::create_directories(claimant);
  std::ofstream(claimant / ".git")
      << "gitdir: " << (repo / ".git" / "worktrees" / "claimant").string() << "\n";
  std::ofstream(claimant / "keep.txt") << "precious";

  // A link to an outside folder whose `.git` file claims to be a worktree of this repository.
  fs::path lure = tmp.path() / "lure";
  fs::create_directories(lure);
  std::ofstream(lure / ".git") << "gitdir: " << (repo / ".git" / "worktrees" / "fake").string()
                               << "\n";
  std::ofstream(lure / "keep.txt") << "precious";
  fs::create_directory_symlink(lure, root / "proj" / "link");

  // A locked worktree (git will not remove it) holding a link to an outside folder.
  fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "precious";
  fs::path locked = add_worktree("rovedizi/locked", root / "proj" / "locked");
  fs::create_directory_symlink(outside, locked / "escape");
  git(repo, {"worktree", "lock", locked.string()});

  // A plain folder and the repository itself.
  fs::path plain = tmp.path() / "plain";
  fs::create_directories(plain);

  // Relative paths are tried from a folder where they would name this repository.
  const fs::path here = fs::current_path();
  fs::current_path(tmp.path());
  struct Case {
    std::string path;
    fs::path survives;  // must still exist afterwards (empty: must be gone)
    fs::path gone;
  };
  const Case cases[] = {
      {(root / "proj" / "theirs").string(), root / "proj" / "theirs", {}},
      {broken.string(), {}, broken},
      {foreign.string(), foreign / "keep.txt", {}},
      {claimant.string(), claimant / "keep.txt", {}},
      {(root / "proj" / "link").string(), lure / "keep.txt", root / "proj" / "link"},
      {locked.string(), outside / "keep.txt", locked},
      {plain.string(), plain, {}},
      {repo.string(), repo / "file.txt", {}},
      {"proj", repo / "file.txt", {}},
      {"-f", repo / "file.txt", {}},
      {"../" + tmp.path().filename().string() + "/proj", repo / "file.txt", {}},
      {"", repo / "file.txt", {}},
  };
  for (const auto& c : cases) {
    remove(c.path);
    if (!c.survives.empty()) {
      EXPECT_TRUE(fs::exists(c.survives)) << c.path;
    }
    if (!c.gone.empty()) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(c.gone))) << c.path;
    }
  }
  fs::current_path(here);
  EXPECT_TRUE(has_branch(repo, "rovedizi/shared"));
  EXPECT_TRUE(has_branch(other, "rovedizi/shared"));
  EXPECT_TRUE(has_branch(repo, "main"));
  // A broken worktree's branch cannot be read, and a locked one's stays registered, so git
  // keeps both branches.
  EXPECT_TRUE(has_branch(repo, "rovedizi/broken"));
  EXPECT_TRUE(has_branch(repo, "rovedizi/locked"));
}

TEST_F(BranchCheckoutsTest, AuthorizationAcceptsWholeCheckoutsOnly) {
  fs::path w = add_worktree("feature", tmp.path() / "w1");
  fs::path other = tmp.path() / "other";
  testing::init_repo(other);
  commit(other, "theirs");
  git(other, {"worktree", "add", "-q", "-b", "x", (tmp.path() / "w2").string()});
  fs::create_directory_symlink(repo, tmp.path() / "link");
  fs::create_directories(repo / "sub");

  EXPECT_EQ(run(check_checkout_on_worker(tmp.path() / "link", repo)), repo);
  EXPECT_EQ(run(check_checkout_on_worker(repo, tmp.path() / "link")), repo);
  EXPECT_EQ(run(check_checkout_on_worker(w, repo)), w);
  EXPECT_EQ(run(check_checkout_on_worker(repo / "sub", repo)), std::nullopt);
  EXPECT_EQ(run(check_checkout_on_worker(tmp.path() / "w2", repo)), std::nullopt);
  EXPECT_EQ(run(check_checkout_on_worker(tmp.path() / "missing", repo)), std::nullopt);
  EXPECT_EQ(run(check_checkout_on_worker(repo, tmp.path() / "missing")), std::nullopt);
}

}  // namespace
}  // namespace rovedizi::repos

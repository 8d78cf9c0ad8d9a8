#include "engine/checkouts/repos/worktree_steps.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "engine/checkouts/repos/branch_checkouts.h"
#include "engine/checkouts/repos/testing/git_fixture.h"
#include "engine/checkouts/repos/worktree_settings.h"
#include "util/read_file.h"

namespace rovedizi::repos {
namespace {

namespace fs = std::filesystem;
using testing::commit;
using testing::git;
using testing::run;
using testing::TempDir;

class WorktreeStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::isolate_git_env();
    repo = tmp.path() / "proj";
    testing::init_repo(repo);
    start = commit(repo, "first");
    folder = tmp.path() / "worktrees" / "proj" / "swift-otter";
    fs::create_directories(folder.parent_path());
    context.device_id = "device-a";
    context.data_dir = tmp.path() / "data";
    context.worktree_settings = std::make_shared<WorktreeSettingsState>();
    context.worktree_settings->environment_override = tmp.path() / "worktrees";
  }
  bool has_ref(const std::string& ref) {
    return run(git_at(repo, "show-ref", "--verify", "--quiet", ref)).has_value();
  }
  bool has_branch(const std::string& name) { return has_ref("refs/heads/" + name); }
  void add_worktree() {
    git(repo, {"worktree", "add", "-q", "-b", kBranch, "--", folder.string(), start});
  }
  // What git's record of the worktree is called in the repository's git folder.
  fs::path record() { return repo / ".git" / "worktrees" / folder.filename(); }
  // The worktree as a killed `git worktree add` leaves it: locked while it is made, its
  // checkout cut short.
  void half_made() {
    add_worktree();
    std::ofstream(record() / "locked") << "initializing";
    fs::remove(folder / "file.txt");
  }
  // The worktree list: the repository's own and each linked one, with what git says of it.
  std::string listing() { return git(repo, {"worktree", "list", "--porcelain"}); }
  std::size_t listed() {
    std::size_t count = 0;
    for (std::size_t at = listing().find("worktree "); at != std::string::npos;
         at = listing().find("worktree ", at + 1))
      ++count;
    return count;
  }

  static constexpr const char* kBranch = "rovedizi/swift-otter";
  TempDir tmp;
  fs::path repo;
  fs::path folder;
  std::string start;
  RepoContext context;
};

// A creation cut short at each point git may be killed at is undone, and one git finished is
// kept; a branch that has moved on since, or a folder that is not git's, is never taken.
TEST_F(WorktreeStepsTest, AStartUndoesAnUnfinishedCreationAndKeepsAWholeOne) {
  struct Case {
    std::string label;
    std::function<void()> left;  // what the kill left
    bool worktree;               // the worktree stays, listed by git
    bool branch;                 // the branch stays
    bool folder;                 // the folder stays
  };
  const std::vector<Case> cases = {
      {"nothing made yet", [] {}, false, false, false},
      {"the branch alone",
       [&] {
         git(repo, {"branch", kBranch, start});
       },
       false, false, false},
      {"the folder begun", [&] { fs::create_directories(folder); }, false, false, false},
      {"a half-made worktree, locked", [&] { half_made(); }, false, false, false},
      {"git's locked record without its folder",
       [&] {
         half_made();
         fs::remove_all(folder);
       },
       false, false, false},
      {"a whole worktree", [&] { add_worktree(); }, true, true, true},
      {"a branch moved on since",
       [&] {
         git(repo, {"branch", kBranch, start});
         git(repo, {"checkout", "-q", kBranch});
         commit(repo, "somebody's");
         git(repo, {"checkout", "-q", "main"});
       },
       false, true, false},
      {"a folder of somebody else's",
       [&] {
         fs::create_directories(folder);
         std::ofstream(folder / "notes.txt") << "mine";
       },
       false, false, true},
  };
  for (const auto& c : cases) {
    c.left();
    const WorktreeStep step{WorktreeStep::Kind::Create, repo.string(), folder.string(), kBranch,
                            start};
    run(settle_worktree_step(context, step));
    EXPECT_EQ(listed(), c.worktree ? 2u : 1u) << c.label << "\n" << listing();
    EXPECT_EQ(listing().find("locked"), std::string::npos) << c.label;
    EXPECT_EQ(has_branch(kBranch), c.branch) << c.label;
    EXPECT_EQ(fs::exists(folder), c.folder) << c.label;
    if (c.worktree) {
      EXPECT_TRUE(fs::exists(folder / "file.txt")) << c.label;
    }
    // The next case starts from the repository alone.
    (void)run(git_at(repo, "worktree", "remove", "--force", "--force", "--", folder.string()));
    fs::remove_all(folder);
    git(repo, {"worktree", "prune"});
    if (has_branch(kBranch)) git(repo, {"branch", "-D", kBranch});
  }
}

// A removal cut short is finished: the worktree goes with the engine's branch once the branch's
// work is kept, by the backup or by another branch; a branch whose work is nowhere else, or a
// branch the engine did not make, stays.
TEST_F(WorktreeStepsTest, AStartFinishesAnUnfinishedRemoval) {
  const std::string backup = std::string(kDiscardedRefPrefix) + kBranch;
  struct Case {
    std::string label;
    std::function<void()> left;
    std::string branch;  // as the removal read it
    bool branch_stays;
    bool backup;  // a backup holds the worktree's work
  };
  const std::vector<Case> cases = {
      {"a whole worktree with changes, before its backup",
       [&] {
         add_worktree();
         std::ofstream(folder / "file.txt") << "changed\n";
       },
       kBranch, false, true},
      {"its backup made, the worktree gone, the branch left",
       [&] {
         add_worktree();
         commit(folder, "own work");
         ASSERT_TRUE(run(keep_discarded_work(repo, folder, kBranch)));
         git(repo, {"worktree", "remove", "--force", "--", folder.string()});
       },
       kBranch, false, true},
      {"the worktree gone, the branch merged into main",
       [&] {
         add_worktree();
         git(repo, {"worktree", "remove", "--force", "--", folder.string()});
       },
       kBranch, false, false},
      {"the worktree gone, the branch's commits nowhere else",
       [&] {
         add_worktree();
         commit(folder, "own work");
         git(repo, {"worktree", "remove", "--force", "--", folder.string()});
       },
       kBranch, true, false},
      {"a branch the engine did not make",
       [&] {
         git(repo, {"worktree", "add", "-q", "-b", "feature", "--", folder.string(), start});
         git(repo, {"worktree", "remove", "--force", "--", folder.string()});
       },
       "feature", true, false},
  };
  for (const auto& c : cases) {
    c.left();
    const WorktreeStep step{
        WorktreeStep::Kind::Remove, repo.string(), folder.string(), c.branch, {}};
    run(settle_worktree_step(context, step));
    EXPECT_EQ(listed(), 1u) << c.label << "\n" << listing();
    EXPECT_FALSE(fs::exists(folder)) << c.label;
    EXPECT_EQ(has_branch(c.branch), c.branch_stays) << c.label;
    EXPECT_EQ(has_ref(backup), c.backup) << c.label;
    if (has_branch(c.branch)) git(repo, {"branch", "-D", c.branch});
    if (has_ref(backup)) git(repo, {"update-ref", "-d", backup});
  }
}

// The notes a start reads are the steps written before it; each is settled and goes, and one
// that does not read is dropped.
TEST_F(WorktreeStepsTest, NotesAreReadBackSettledAndRemoved) {
  git(repo, {"branch", kBranch, start});
  const WorktreeStep step{WorktreeStep::Kind::Create, repo.string(), folder.string(), kBranch,
                          start};
  auto noted = note_worktree_step(context.data_dir, step);
  ASSERT_TRUE(noted) << noted.error().message();
  const fs::path notes = context.data_dir / kWorktreeStepsFolder;
  std::ofstream(notes / "torn.json") << R"({"kind":"create","repoPath":)";
  std::ofstream(notes / "relative.json")
      << R"({"kind":"remove","repoPath":"proj","folder":"x","branch":"","start":""})";
  auto read = noted_worktree_steps(context.data_dir);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].first, *noted);
  EXPECT_EQ(read[0].second, step);
  EXPECT_EQ(run(settle_worktree_steps(context, std::move(read))), 1u);
  EXPECT_FALSE(has_branch(kBranch));
  EXPECT_TRUE(fs::is_empty(notes));
}

}  // namespace
}  // namespace rovedizi::repos

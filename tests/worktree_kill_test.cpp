// A worktree creation and a removal killed part-way, against a real engine process: the engine
// and every process it started are killed (SIGKILL, as a crash of the whole service takes them)
// at a moment seen from outside, and the next start leaves no "rovedizi/" branch without its
// worktree and a worktree list git reads clean.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/testing/chat_engine.h"
#include "tests/testing/git_commands.h"
#include "util/json_write.h"

namespace rovedizi {
namespace {
namespace fs = std::filesystem;
namespace json = boost::json;
using tests::Engine;
using tests::eventually;
using tests::git_in;
using tests::TempDir;

// Every process below `root`, children before their own children.
std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": the command may hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    children.emplace(parent, static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> found;
  std::vector<pid_t> queue{root};
  while (!queue.empty()) {
    const pid_t at = queue.back();
    queue.pop_back();
    for (auto [it, end] = children.equal_range(at); it != end; ++it) {
      found.push_back(it->second);
      queue.push_back(it->second);
    }
  }
  return found;
}

// Kills the engine and everything it started at once, and waits until the engine is gone.
void kill_service(Engine& engine) {
  const pid_t pid = engine.process().child().pid();
  const auto below = descendants(pid);
  ::kill(pid, SIGKILL);
  for (pid_t child : below) ::kill(child, SIGKILL);
  ASSERT_TRUE(
      eventually([&] { return !engine.process().child().running(); }, std::chrono::seconds(30)));
}

// The engine's branches, one per line.
std::string engine_branches(const TempDir& dir, const fs::path& repo) {
  return tests::git_output(dir.path(), repo,
                           "for-each-ref '--format=%(refname)' refs/heads/rovedizi/");
}

// Waits until the restarted engine has settled what the kill left.
void expect_settled(Engine& engine) {
  EXPECT_TRUE(eventually(
      [&] {
        return engine.process().child().err().find("interrupted worktree steps") !=
               std::string::npos;
      },
      std::chrono::seconds(60)))
      << engine.process().child().err();
}

class WorktreeKill : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(repo);
    git_in(repo, "init -q -b main");
    std::ofstream(repo / "file.txt") << "one\n";
    std::ofstream(repo / "slow.txt") << "checked out last\n";
    std::ofstream(repo / ".gitattributes") << "slow.txt filter=slow\n";
    git_in(repo, "add .");
    git_in(repo, "commit -q -m one");
  }
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"HOME", home.string()},
            {"ROVEDIZI_WORKTREES_DIR", worktrees.string()},
            {"ROVEDIZI_ADAPTER_PREWARM", "0"}};
  }
  // CreateWorktree from main: its answer, or the error text.
  json::value create_worktree(Engine& engine) const {
    return engine.value("CreateWorktree", util::json_compact(json::object{
                                              {"repoPath", repo.string()}, {"branch", "main"}}));
  }
  // No "rovedizi/" branch without its worktree, and every worktree git lists whole.
  void expect_consistent() {
    const std::string listing = tests::git_output(dir.path(), repo, "worktree list --porcelain");
    EXPECT_EQ(listing.find("locked"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("prunable"), std::string::npos) << listing;
    const std::string branches = engine_branches(dir, repo);
    std::size_t at = 0;
    while (at < branches.size()) {
      const std::size_t end = branches.find('\n', at);
      const std::string ref = branches.substr(at, end - at);
      at = end == std::string::npos ? branches.size() : end + 1;
      if (!ref.empty()) {
        EXPECT_NE(listing.find("branch " + ref), std::string::npos) << ref;
      }
    }
  }

  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path repo = dir.path() / "proj";
  const fs::path worktrees = dir.path() / "worktrees";
};

// Killed while git checks out the new worktree: its branch exists, the worktree is git's,
// locked and half-made. The start undoes it all.
TEST_F(WorktreeKill, ACreationKilledAfterItsBranchIsMadeIsUndoneAtTheNextStart) {
  // The user's own filter driver holds the checkout of one file until the kill: it marks when
  // it starts.
  const fs::path started = dir.path() / "checkout-started";
  const fs::path filter = dir.path() / "slow-filter.sh";
  std::ofstream(filter) << "#!/bin/sh\ntouch '" << started.string() << "'\nexec sleep 1000\n";
  fs::permissions(filter, fs::perms::owner_all);
  std::ofstream(home / ".gitconfig") << "[filter \"slow\"]\n\tsmudge = " << filter.string() << "\n";
  {
    Engine engine(dir, env());
    ASSERT_TRUE(engine.listening()) << engine.process().child().err();
    std::thread caller([&] {
      (void)engine.call("CreateWorktree", util::json_compact(json::object{
                                              {"repoPath", repo.string()}, {"branch", "main"}}));
    });
    const bool reached = eventually([&] { return fs::exists(started); }, std::chrono::seconds(60));
    kill_service(engine);
    caller.join();
    ASSERT_TRUE(reached) << engine.process().child().err();
  }
  // What the kill left: the branch, and git's locked record of a worktree cut short.
  ASSERT_NE(engine_branches(dir, repo), "");
  ASSERT_NE(tests::git_output(dir.path(), repo, "worktree list --porcelain").find("locked"),
            std::string::npos);

  fs::remove(home / ".gitconfig");
  Engine engine(dir, env());
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  expect_settled(engine);
  EXPECT_EQ(engine_branches(dir, repo), "");
  expect_consistent();
  EXPECT_TRUE(fs::is_empty(worktrees / "proj"));
  // The repository still makes worktrees.
  auto made = create_worktree(engine);
  ASSERT_TRUE(made.is_object()) << util::json_compact(made);
  expect_consistent();
  EXPECT_TRUE(engine.stop());
}

// Killed once the removal's backup of the worktree's work is on disk: the start finishes the
// removal, the branch with it, and the backup stays.
TEST_F(WorktreeKill, ARemovalKilledAfterItsBackupIsFinishedAtTheNextStart) {
  const std::string branch = "rovedizi/calm-otter";
  const fs::path tree = worktrees / "proj" / "calm-otter";
  const fs::path backup = repo / ".git" / "refs" / "rovedizi" / "discarded" / branch;
  std::ofstream(home / ".gitconfig") << "";
  {
    Engine engine(dir, env());
    ASSERT_TRUE(engine.listening()) << engine.process().child().err();
    auto made = create_worktree(engine);
    ASSERT_TRUE(made.is_object()) << util::json_compact(made);
    // The engine's worktree, given a fixed name here, with work only it holds.
    const fs::path given(std::string(made.at("path").as_string()));
    const std::string made_branch(made.at("branch").as_string());
    git_in(repo, "worktree move '" + given.string() + "' '" + tree.string() + "'");
    git_in(repo, "branch -m " + made_branch + " " + branch);
    std::ofstream(tree / "file.txt") << "changed\n";

    std::thread caller([&] {
      (void)engine.call("DeleteWorktree",
                        util::json_compact(json::object{{"repoPath", repo.string()},
                                                        {"worktreePath", tree.string()}}));
    });
    // The moment the backup's ref is on disk, seen as soon as it is.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(backup) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    kill_service(engine);
    caller.join();
    ASSERT_TRUE(fs::exists(backup)) << engine.process().child().err();
  }
  Engine engine(dir, env());
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  expect_settled(engine);
  EXPECT_EQ(engine_branches(dir, repo), "");
  EXPECT_FALSE(fs::exists(tree));
  expect_consistent();
  // The work is kept under the backup.
  EXPECT_EQ(
      tests::git_output(dir.path(), repo, "show refs/rovedizi/discarded/" + branch + ":file.txt"),
      "changed\n");
  EXPECT_TRUE(engine.stop());
}

// Killed the moment the removal is answered: what the answer promised is done and stays done
// at the next start, the worktree, git's record of it and its branch gone, its work kept.
TEST_F(WorktreeKill, ARemovalAnsweredBeforeAKillStaysDoneAtTheNextStart) {
  std::ofstream(home / ".gitconfig") << "";
  fs::path tree;
  std::string branch;
  {
    Engine engine(dir, env());
    ASSERT_TRUE(engine.listening()) << engine.process().child().err();
    auto made = create_worktree(engine);
    ASSERT_TRUE(made.is_object()) << util::json_compact(made);
    tree = fs::path(std::string(made.at("path").as_string()));
    branch = std::string(made.at("branch").as_string());
    std::ofstream(tree / "file.txt") << "changed\n";

    auto removed = engine.call("DeleteWorktree",
                               util::json_compact(json::object{{"repoPath", repo.string()},
                                                               {"worktreePath", tree.string()}}));
    kill_service(engine);
    ASSERT_TRUE(removed.has_value()) << removed.error();
  }
  Engine engine(dir, env());
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  expect_settled(engine);
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_EQ(tests::git_output(dir.path(), repo, "worktree list --porcelain").find(tree.string()),
            std::string::npos);
  EXPECT_EQ(engine_branches(dir, repo), "");
  expect_consistent();
  EXPECT_EQ(
      tests::git_output(dir.path(), repo, "show refs/rovedizi/discarded/" + branch + ":file.txt"),
      "changed\n");
  EXPECT_TRUE(engine.stop());
}

}  // namespace
}  // namespace rovedizi

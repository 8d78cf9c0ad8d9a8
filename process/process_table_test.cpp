#include "process/process_table.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "process/spawn.h"
#include "process/wait_status.h"

namespace rovedizi::process {
namespace {

std::vector<pid_t> children_in_table() {
  std::vector<pid_t> out;
  for (const auto& entry : read_proc_table()) {
    if (entry.parent == ::getpid()) out.push_back(entry.pid);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The children lists name a child by the thread that started it: one started on another
// thread, which has ended since, is still this process's child and is listed.
TEST(ProcessTable, OwnChildrenAreTheTableRowsWhoseParentIsThisProcess) {
  std::vector<pid_t> started;
  std::thread([&] {
    ChildCommand command("sleep");
    command.args = {"30"};
    command.stderr_mode = Stdio::Null;
    if (auto spawned = spawn_process(command)) started.push_back(spawned->pid);
  }).join();
  ChildCommand here("sleep");
  here.args = {"30"};
  here.stderr_mode = Stdio::Null;
  if (auto spawned = spawn_process(here)) started.push_back(spawned->pid);
  ASSERT_EQ(started.size(), 2u);

  auto listed = read_own_children();
  ASSERT_TRUE(listed.has_value());
  std::sort(listed->begin(), listed->end());
  EXPECT_EQ(*listed, children_in_table());
  for (pid_t pid : started) {
    EXPECT_TRUE(std::binary_search(listed->begin(), listed->end(), pid)) << pid;
    ::kill(pid, SIGKILL);
    reap_blocking(pid);
  }
}

std::vector<TrackedDescendant> sorted(std::vector<TrackedDescendant> list) {
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return list;
}

// Walking the children lists gives what a walk of the whole table gives, start times included,
// and a process that is gone has no lists, so its callers fall back to the table.
TEST(ProcessTable, DescendantsFromTheChildrenListsAreTheTablesDescendants) {
  ChildCommand command("sh");
  command.args = {"-c", "sleep 30 & (sleep 30 & sleep 30 & wait) & wait"};
  command.stderr_mode = Stdio::Null;
  auto spawned = spawn_process(command);
  ASSERT_TRUE(spawned);
  const pid_t root = spawned->pid;
  // The shell, its two children and the subshell's two.
  for (int i = 0; i < 500 && descendants_in(read_proc_table(), root).size() < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto table = descendants_in(read_proc_table(), root);
  auto listed = read_descendants(root);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 4u);
  EXPECT_EQ(sorted(*listed), sorted(table));
  // Parents before children.
  for (std::size_t i = 0; i < listed->size(); ++i) {
    for (std::size_t j = i + 1; j < listed->size(); ++j) {
      auto below = descendants_in(read_proc_table(), (*listed)[j].pid);
      for (const auto& d : below) EXPECT_NE(d.pid, (*listed)[i].pid);
    }
  }
  auto own = read_descendants(::getpid());
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(sorted(*own), sorted(descendants_in(read_proc_table(), ::getpid())));

  ::kill(-root, SIGKILL);
  ::kill(root, SIGKILL);
  reap_blocking(root);
  EXPECT_FALSE(read_descendants(root).has_value());
  for (const auto& d : table) ::kill(d.pid, SIGKILL);
}

// A group whose leader has exited (unreaped) still has a live member in the sleep it left, which
// came back to this subreaper; the walk of the subtree and the walk of every process agree,
// before and after the sleep ends.
TEST(ProcessTable, AGroupLivesWhileAMemberTheLeaderLeftRuns) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  ChildCommand command("sh");
  command.args = {"-c", "sleep 30 </dev/null >/dev/null 2>&1 & exit 0"};
  command.new_process_group = true;
  command.stderr_mode = Stdio::Null;
  auto spawned = spawn_process(command);
  ASSERT_TRUE(spawned);
  const pid_t leader = spawned->pid;
  pid_t sleeper = 0;
  for (int i = 0; i < 500 && sleeper == 0; ++i) {
    for (const auto& entry : read_proc_table()) {
      if (entry.parent == ::getpid() && entry.pid != leader && ::getpgid(entry.pid) == leader)
        sleeper = entry.pid;
    }
    if (sleeper == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(sleeper, 0);
  auto both_ways = [](pid_t group) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    const bool subtree = group_has_live_members(group);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    const bool everything = group_has_live_members(group);
    EXPECT_EQ(subtree, everything);
    return subtree;
  };
  EXPECT_TRUE(both_ways(leader));
  ::kill(sleeper, SIGKILL);
  reap_blocking(sleeper);
  EXPECT_FALSE(both_ways(leader));
  reap_blocking(leader);
}

}  // namespace
}  // namespace rovedizi::process

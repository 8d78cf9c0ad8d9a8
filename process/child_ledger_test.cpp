#include "process/child_ledger.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness/testing/temp_dir.h"
#include "process/process_table.h"
#include "process/spawn.h"
#include "process/testing/process_running.h"
#include "process/wait_status.h"
#include "util/testing/eventually.h"

namespace rovedizi::process {
namespace {

using process::testing::process_running;

using namespace std::chrono_literals;
using harness::testing::TempDir;
namespace fs = std::filesystem;

using util::testing::eventually;

// A shell in a group of its own that plays an agent: a background child in its group and a
// daemon in a session of its own, then waits. The pids of the two, once both run.
struct ScriptedAgent {
  pid_t pid = -1;
  std::vector<pid_t> descendants;
};
ScriptedAgent start_agent() {
  ChildCommand command("/bin/sh");
  command.args = {"-c", "setsid sleep 300 & sleep 300 & wait"};
  command.new_process_group = true;
  command.stdout_mode = Stdio::Null;
  command.stderr_mode = Stdio::Null;
  auto spawned = spawn_process(command);
  if (!spawned) return {};
  ScriptedAgent agent{spawned->pid, {}};
  eventually([&] {
    auto found = list_descendants_blocking(agent.pid);
    if (found.size() < 2) return false;
    agent.descendants.clear();
    for (const auto& d : found) agent.descendants.push_back(d.pid);
    return true;
  });
  return agent;
}

TEST(ChildLedger, ARestartEndsWhatTheLastEngineRecorded) {
  TempDir dir;
  const fs::path ledger = dir.path() / "children";
  open_child_ledger(ledger);
  auto agent = start_agent();
  ASSERT_GT(agent.pid, 0);
  ASSERT_EQ(agent.descendants.size(), 2u);
  record_child(agent.pid);
  EXPECT_TRUE(fs::exists(ledger / std::to_string(agent.pid)));
  // A record whose start time does not match (a pid handed to another process) is left alone.
  auto bystander = start_agent();
  ASSERT_GT(bystander.pid, 0);
  {
    std::ofstream(ledger / std::to_string(bystander.pid))
        << (*read_start_time(bystander.pid) + 1) << "\n";
  }

  EXPECT_EQ(end_recorded_processes(ledger, 2000ms), 3u);
  EXPECT_FALSE(process_running(agent.pid));  // a zombie until its starter reaps it
  for (pid_t d : agent.descendants)
    EXPECT_TRUE(eventually([&] { return !process_running(d); })) << d;
  EXPECT_TRUE(process_running(bystander.pid));
  EXPECT_TRUE(fs::is_empty(ledger));
  EXPECT_EQ(fs::status(ledger).permissions(), fs::perms::owner_all);

  reap_blocking(agent.pid);
  ::kill(-bystander.pid, SIGKILL);
  for (pid_t d : bystander.descendants) ::kill(d, SIGKILL);
  reap_blocking(bystander.pid);
}

TEST(ChildLedger, ASubreaperEndsAndReapsAdoptedOrphans) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  TempDir dir;
  open_child_ledger(dir.path() / "children");
  // The shell starts a daemon and exits: the daemon comes back to this process.
  ChildCommand command("/bin/sh");
  command.args = {"-c", "setsid sleep 300 & echo $!"};
  command.new_process_group = true;
  command.stderr_mode = Stdio::Null;
  const std::uint64_t started = children_started();
  auto spawned = spawn_process(command);
  ASSERT_TRUE(spawned);
  EXPECT_EQ(children_started(), started + 1);
  reap_blocking(spawned->pid);
  std::vector<pid_t> orphans;
  ASSERT_TRUE(eventually([&] {
    orphans.clear();
    for (const auto& entry : read_proc_table()) {
      if (entry.parent == ::getpid() && process_running(entry.pid)) orphans.push_back(entry.pid);
    }
    return !orphans.empty();
  }));
  // The orphans are children: the look reports them, so the reaper keeps looking.
  EXPECT_TRUE(reap_orphans());
  for (pid_t pid : orphans) {
    EXPECT_TRUE(fs::exists(dir.path() / "children" / std::to_string(pid))) << pid;
  }

  EXPECT_GE(end_adopted_orphans(2000ms), orphans.size());
  for (pid_t pid : orphans) {
    // Ended and reaped: nothing is left under the pid, not even a zombie.
    EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; })) << pid;
    EXPECT_FALSE(fs::exists(dir.path() / "children" / std::to_string(pid))) << pid;
  }
  // With every child gone the look says so, and nothing was started meanwhile.
  EXPECT_TRUE(eventually([] { return !reap_orphans(); }));
  EXPECT_EQ(children_started(), started + 1);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

// The pids a shell of the kit wrote to `file`, once there are `count` of them.
std::vector<pid_t> pids_in(const fs::path& file, std::size_t count) {
  std::vector<pid_t> pids;
  eventually([&] {
    pids.clear();
    std::ifstream in(file);
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids.size() >= count;
  });
  return pids;
}

// A child of the kit that nobody stopped, still running at the end, with what it started in a
// session of its own, in a process group of its own and in its own group, and an adopted orphan
// beside it.
TEST(ChildLedger, AtTheEndEveryDescendantEndsWhereverItWent) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  TempDir dir;
  const fs::path pids = dir.path() / "pids";
  ChildCommand command("/bin/sh");
  command.args = {
      "-c",
      "setsid sleep 300 & echo $! >> \"$0\"; "
      "python3 -c 'import os; os.setpgid(0, 0); os.execvp(\"sleep\", [\"sleep\", \"301\"])' & "
      "echo $! >> \"$0\"; sleep 302 & echo $! >> \"$0\"; "
      "sh -c 'setsid sleep 303 & echo $! >> \"$0\"' \"$0\"; wait",
      pids.string()};
  command.new_process_group = true;
  command.stdout_mode = Stdio::Null;
  command.stderr_mode = Stdio::Null;
  auto spawned = spawn_process(command);
  ASSERT_TRUE(spawned);
  const auto descendants = pids_in(pids, 4);
  ASSERT_EQ(descendants.size(), 4u);
  for (pid_t pid : descendants) EXPECT_TRUE(eventually([&] { return process_running(pid); }));

  EXPECT_GE(end_every_descendant(2000ms, 10000ms), 5u);
  EXPECT_FALSE(process_running(spawned->pid)) << "a zombie until its owner reaps it";
  for (pid_t pid : descendants) {
    EXPECT_TRUE(eventually([&] { return !process_running(pid); })) << pid;
  }
  // The adopted ones are reaped as well: nothing is left under their pids.
  EXPECT_TRUE(eventually([&] { return ::kill(descendants[0], 0) != 0; }));
  EXPECT_TRUE(eventually([&] { return ::kill(descendants[3], 0) != 0; }));
  reap_blocking(spawned->pid);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

// The last sweep closes the door first: a job still on a worker thread starts nothing behind it.
TEST(ChildLedgerDeathTest, OnceStoppedTheKitStartsNoChild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        stop_starting_children();
        ChildCommand command("/bin/true");
        auto spawned = spawn_process(command);
        std::_Exit(!spawned && spawned.error() == std::errc::operation_canceled ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace rovedizi::process

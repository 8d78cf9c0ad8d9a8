#include "harness/process/process_table.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness/process/spawn.h"
#include "harness/process/wait_status.h"

namespace rovedizi::harness::process {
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

}  // namespace
}  // namespace rovedizi::harness::process

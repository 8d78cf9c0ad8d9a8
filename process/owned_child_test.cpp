#include "process/owned_child.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "harness/testing/run_async.h"
#include "harness/testing/temp_dir.h"
#include "process/blocking_child.h"
#include "process/child_env.h"
#include "process/spawn.h"
#include "process/terminate.h"
#include "process/testing/process_running.h"
#include "process/wait_status.h"
#include "util/testing/eventually.h"

namespace rovedizi::process {
namespace {

using process::testing::process_running;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using harness::testing::run_async;
using harness::testing::TempDir;

// Alive and not a zombie (orphans here may be re-parented to a pid 1 that never reaps).
std::vector<pid_t> read_pids(const std::filesystem::path& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  pid_t pid;
  while (in >> pid) pids.push_back(pid);
  return pids;
}

std::vector<pid_t> wait_for_pids(const std::filesystem::path& file, std::size_t count) {
  for (int i = 0; i < 500; ++i) {
    auto pids = read_pids(file);
    if (pids.size() >= count) return pids;
    std::this_thread::sleep_for(10ms);
  }
  return read_pids(file);
}

bool all_gone(const std::vector<pid_t>& pids) {
  // A SIGKILLed process may take a moment to become a zombie, longer on a loaded machine.
  return util::testing::eventually([&] {
    return std::none_of(pids.begin(), pids.end(), [](pid_t p) { return process_running(p); });
  });
}

// A shell that ignores SIGTERM and leaves grandchildren that ignore it too: one in its process
// group and one that escapes into a session of its own.
constexpr const char* kStubbornTree = R"(#!/bin/sh
trap '' TERM
out="$1"
sh -c 'trap "" TERM; echo $$ >> "$0"; while :; do sleep 0.05; done' "$out" &
setsid sh -c 'trap "" TERM; echo $$ >> "$0"; while :; do sleep 0.05; done' "$out" &
echo $$ >> "$out"
while :; do sleep 0.05; done
)";

SpawnedProcess spawn_isolated(const std::filesystem::path& script, const std::string& arg) {
  ChildCommand command(script.string());
  command.arg(arg);
  command.stdout_mode = Stdio::Null;
  command.stderr_mode = Stdio::Pipe;
  isolate_command(command);
  auto spawned = spawn_process(command);
  EXPECT_TRUE(spawned.has_value());
  return std::move(*spawned);
}

TEST(OwnedChild, TerminateLeavesNoProcessOfAStubbornTreeBehind) {
  TempDir dir;
  auto script = dir.script("tree.sh", kStubbornTree);
  auto pids_file = dir.path() / "pids";
  std::vector<pid_t> pids;
  bool reaped = false;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto spawned = spawn_isolated(script, pids_file.string());
    auto child = OwnedChild::from_spawned(ex, spawned);
    EXPECT_EQ(child.group_target(), -child.pid());
    pids = wait_for_pids(pids_file, 3);
    co_await child.terminate({}, 200ms);
    reaped = child.child().reaped();
    EXPECT_FALSE(child.group_target().has_value());
  });
  ASSERT_EQ(pids.size(), 3u);
  EXPECT_TRUE(reaped);
  EXPECT_TRUE(all_gone(pids));
}

// A group still there after its grace waits for the caller's hook (a save in progress) once,
// and only then gets SIGKILL.
TEST(OwnedChild, TheHookBeforeTheKillRunsOnceWhileTheGroupIsStillThere) {
  TempDir dir;
  auto script = dir.script("tree.sh", kStubbornTree);
  auto pids_file = dir.path() / "pids";
  std::vector<pid_t> pids;
  int hooked = 0;
  bool alive_in_hook = false;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto spawned = spawn_isolated(script, pids_file.string());
    auto child = OwnedChild::from_spawned(ex, spawned);
    pids = wait_for_pids(pids_file, 3);
    const pid_t leader = child.pid();
    OwnedChild::BeforeKill hook = [&]() -> asio::awaitable<void> {
      ++hooked;
      alive_in_hook = process_running(leader);
      co_return;
    };
    auto stopping = child.terminate({}, 100ms, std::move(hook));
    co_await std::move(stopping);
  });
  EXPECT_EQ(hooked, 1);
  EXPECT_TRUE(alive_in_hook);
  EXPECT_TRUE(all_gone(pids));
}

TEST(OwnedChild, CancelledStopStillKillsTheWholeGroup) {
  TempDir dir;
  // The leader notes SIGTERM and carries on; its child in the group ignores SIGTERM.
  auto script = dir.script("tree.sh", R"(#!/bin/sh
out="$1"
trap 'echo term >> "$out.term"' TERM
sh -c 'trap "" TERM; echo $$ >> "$0"; while :; do sleep 0.05; done' "$out" &
echo $$ >> "$out"
while :; do sleep 0.05; done
)");
  auto pids_file = dir.path() / "pids";
  auto term_file = dir.path() / "pids.term";
  std::vector<pid_t> pids;
  bool gone_while_held = false;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto spawned = spawn_isolated(script, pids_file.string());
    auto child = OwnedChild::from_spawned(ex, spawned);
    pids = wait_for_pids(pids_file, 2);
    asio::cancellation_signal cancel;
    bool ended = false;
    // A long grace period, cancelled once the group has had its SIGTERM.
    asio::co_spawn(
        ex, child.terminate({}, 30s),
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    asio::steady_timer poll(ex);
    // Polls `condition` every 10 ms until it holds or the deadline passes.
    auto until = [&](auto condition) -> asio::awaitable<bool> {
      while (!condition() && std::chrono::steady_clock::now() < deadline) {
        poll.expires_after(10ms);
        co_await poll.async_wait(asio::use_awaitable);
      }
      co_return condition();
    };
    EXPECT_TRUE(co_await until([&] { return std::filesystem::exists(term_file); }));
    cancel.emit(asio::cancellation_type::terminal);
    EXPECT_TRUE(co_await until([&] { return ended; }));
    // `child` is still held here: the cancelled stop itself must have killed the group.
    gone_while_held = all_gone(pids);
    // Should the test fail, nothing is left behind (the leader is unreaped, the group ours).
    if (!gone_while_held) ::kill(-child.pid(), SIGKILL);
  });
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_TRUE(gone_while_held);
  EXPECT_TRUE(all_gone(pids));
}

// The escalation signals by itself, each step after its delay: a leader that ends on SIGTERM
// ends by it, one that ignores SIGTERM ends by the SIGKILL that follows, and an escalation
// cancelled before its first delay sends nothing.
TEST(OwnedChild, TheStopEscalationSignalsTheGroupByItself) {
  struct Case {
    const char* name;
    const char* script;
    bool cancelled;
    int signal;  // that ended the leader; 0: still running after the escalation
  };
  const Case cases[] = {
      {"ends on SIGTERM", "#!/bin/sh\necho $$ >> \"$1\"\nwhile :; do sleep 0.05; done\n", false,
       SIGTERM},
      {"ignores SIGTERM",
       "#!/bin/sh\ntrap '' TERM\necho $$ >> \"$1\"\nwhile :; do sleep 0.05; done\n", false,
       SIGKILL},
      {"cancelled", "#!/bin/sh\ntrap '' TERM\necho $$ >> \"$1\"\nwhile :; do sleep 0.05; done\n",
       true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto script = dir.script("leader.sh", c.script);
    auto pids_file = dir.path() / "pids";
    std::optional<int> status;
    bool running_after = false;
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto spawned = spawn_isolated(script, pids_file.string());
      auto child = OwnedChild::from_spawned(ex, spawned);
      EXPECT_EQ(wait_for_pids(pids_file, 1).size(), 1u);
      asio::cancellation_signal cancel;
      bool ended = false;
      asio::co_spawn(
          ex, signal_escalation(child, c.cancelled ? 30s : 50ms, 100ms),
          asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
      if (c.cancelled) cancel.emit(asio::cancellation_type::terminal);
      if (!c.cancelled) {
        auto exiting = child.child().wait_for(10s);
        status = co_await std::move(exiting);
      }
      // The task is done with the child (and with `cancel`) before either goes.
      while (!ended) {
        asio::steady_timer tick(ex, 5ms);
        co_await tick.async_wait(asio::use_awaitable);
      }
      running_after = process_running(child.pid());
      co_await child.terminate({}, 100ms);
    });
    if (c.signal == 0) {
      EXPECT_TRUE(running_after);
      continue;
    }
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), c.signal);
  }
}

TEST(OwnedChild, RememberedOrphanIsStoppedAfterTheAgentDied) {
  TempDir dir;
  // The grandchild escapes the group; the agent is then killed and the grandchild orphaned.
  auto script = dir.script("orphan.sh", R"(#!/bin/sh
setsid sh -c 'trap "" TERM; echo $$ >> "$0"; while :; do sleep 0.05; done' "$1" &
echo $$ >> "$1"
while :; do sleep 0.05; done
)");
  auto pids_file = dir.path() / "pids";
  std::vector<pid_t> pids;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto spawned = spawn_isolated(script, pids_file.string());
    auto child = OwnedChild::from_spawned(ex, spawned);
    pids = wait_for_pids(pids_file, 2);
    auto known = co_await list_descendants(child.pid());
    child.child().signal(SIGKILL);
    auto exiting = child.child().wait();
    co_await std::move(exiting);
    co_await child.terminate(known, 200ms);
  });
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_TRUE(all_gone(pids));
}

TEST(OwnedChild, ReusedPidWithAnotherStartTimeIsLeftAlone) {
  ChildCommand sleeper("sleep");
  sleeper.arg("30");
  sleeper.stdout_mode = Stdio::Null;
  sleeper.stderr_mode = Stdio::Null;
  auto spawned = BlockingChild::start(sleeper);  // killed and reaped when dropped
  ASSERT_TRUE(spawned);
  pid_t pid = spawned->pid();
  auto start = read_start_time(pid);
  ASSERT_TRUE(start);
  run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
    std::vector<TrackedDescendant> stale = {TrackedDescendant{pid, *start + 1}};
    co_await signal_descendants(100ms, std::move(stale));
  });
  EXPECT_TRUE(process_running(pid));
  EXPECT_TRUE(is_same_process({pid, *start}));
  EXPECT_FALSE(is_same_process({pid, *start + 1}));
}

TEST(OwnedChild, DroppingAnUnstoppedChildKillsItsGroupAtOnce) {
  TempDir dir;
  auto script = dir.script("tree.sh", kStubbornTree);
  auto pids_file = dir.path() / "pids";
  std::vector<pid_t> pids;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto spawned = spawn_isolated(script, pids_file.string());
    auto child = OwnedChild::from_spawned(ex, spawned);
    pids = wait_for_pids(pids_file, 3);
    co_return;  // `child` is dropped here
  });
  ASSERT_EQ(pids.size(), 3u);
  // The grandchild in the group and the agent itself die; the one in its own session is not
  // part of the group and is only reachable through a stop with its start time.
  std::vector<pid_t> in_group;
  pid_t escaped = 0;
  for (pid_t p : pids) {
    if (::getsid(p) == p) {
      escaped = p;
    } else {
      in_group.push_back(p);
    }
  }
  ASSERT_NE(escaped, 0);
  EXPECT_TRUE(all_gone(in_group));
  EXPECT_TRUE(process_running(escaped));
  ::kill(escaped, SIGKILL);
}

// An agent that leaves daemons in sessions of their own, their starters gone: one with its
// session tag, one that dropped the variable and one whose tag differs by a letter.
constexpr const char* kDaemonAgent = R"(#!/bin/sh
out="$1"
sh -c 'setsid sleep 1000 & echo "tagged $!" >> "$0"' "$out"
sh -c 'env -u ROVEDIZI_SESSION_TAG setsid sleep 1000 & echo "untagged $!" >> "$0"' "$out"
sh -c 'ROVEDIZI_SESSION_TAG="${ROVEDIZI_SESSION_TAG}x" setsid sleep 1000 & echo "near $!" >> "$0"' "$out"
echo "ready $$" >> "$out"
while :; do sleep 0.05; done
)";

// The pids an agent wrote to `file` by kind, once it is ready and its daemons came back to
// this process.
std::map<std::string, pid_t> daemons_of(const std::filesystem::path& file) {
  std::map<std::string, pid_t> out;
  for (int i = 0; i < 1000; ++i) {
    out.clear();
    std::ifstream in(file);
    std::string kind;
    for (pid_t pid; in >> kind >> pid;) out[kind] = pid;
    bool adopted = out.contains("ready");
    for (const auto& [name, pid] : out) {
      if (name == "ready") continue;
      bool mine = false;
      for (const auto& e : read_proc_table())
        mine = mine || (e.pid == pid && e.parent == ::getpid());
      adopted = adopted && mine;
    }
    if (adopted && out.size() == 4) return out;
    std::this_thread::sleep_for(10ms);
  }
  return out;
}

std::string environment_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stop of one agent ends the daemons that carry its session tag and came back to this
// subreaper; another agent's daemon, the daemons without that exact tag, and a process with
// the tag that is no descendant of this one all live on.
TEST(OwnedChild, AStopEndsItsTaggedDaemonsAndNothingElse) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  TempDir dir;
  auto script = dir.script("agent.sh", kDaemonAgent);
  std::map<std::string, pid_t> a, b;
  pid_t stranger = 0;
  bool b_daemon_lived = false;
  std::vector<pid_t> survivors;
  run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto spawned_a = spawn_isolated(script, (dir.path() / "a").string());
    auto spawned_b = spawn_isolated(script, (dir.path() / "b").string());
    auto agent_a = OwnedChild::from_spawned(ex, spawned_a);
    auto agent_b = OwnedChild::from_spawned(ex, spawned_b);
    const std::string tag = agent_a.session_tag();
    EXPECT_FALSE(tag.empty());
    EXPECT_NE(tag, agent_b.session_tag());
    EXPECT_NE(environment_of(agent_a.pid()).find("ROVEDIZI_SESSION_TAG=" + tag + '\0'),
              std::string::npos);
    a = daemons_of(dir.path() / "a");
    b = daemons_of(dir.path() / "b");

    // A process with A's tag that went to init rather than to this process.
    ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    ChildCommand outsider("/bin/sh");
    outsider.args = {"-c", "setsid sleep 1000 & echo $! > \"$0\"", (dir.path() / "s").string()};
    outsider.set_env("ROVEDIZI_SESSION_TAG", tag);
    outsider.stdout_mode = Stdio::Null;
    outsider.stderr_mode = Stdio::Null;
    auto started = spawn_process(outsider);
    EXPECT_TRUE(started.has_value());
    if (started) reap_blocking(started->pid);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    stranger = read_pids(dir.path() / "s").empty() ? 0 : read_pids(dir.path() / "s")[0];

    co_await agent_a.terminate({}, 500ms);
    b_daemon_lived = process_running(b["tagged"]);
    survivors = {a["untagged"], a["near"], stranger};
    co_await agent_b.terminate({}, 500ms);
  });
  ASSERT_EQ(a.size(), 4u);
  ASSERT_EQ(b.size(), 4u);
  ASSERT_NE(stranger, 0);
  // Ended and reaped: nothing is left under the pid, not even a zombie.
  EXPECT_TRUE(all_gone({a["tagged"]}));
  EXPECT_NE(::kill(a["tagged"], 0), 0);
  EXPECT_TRUE(b_daemon_lived);
  EXPECT_TRUE(all_gone({b["tagged"]}));
  for (pid_t pid : survivors) EXPECT_TRUE(process_running(pid)) << pid;
  for (pid_t pid : {a["untagged"], a["near"], b["untagged"], b["near"], stranger}) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

TEST(Descendants, SnapshotWalkSkipsInitAndKeepsParentsFirst) {
  std::vector<ProcessEntry> table = {{10, 1, 100}, {11, 10, 101}, {12, 11, std::nullopt},
                                     {1, 0, 1},    {13, 99, 5},   {14, 10, 102}};
  auto found = descendants_in(table, 10);
  std::vector<pid_t> pids;
  for (const auto& d : found) pids.push_back(d.pid);
  EXPECT_EQ(pids, (std::vector<pid_t>{11, 14, 12}));
  EXPECT_EQ(found[2].start_time, std::nullopt);
  EXPECT_TRUE(descendants_in(table, 0).size() <= 6);
  for (const auto& d : descendants_in(table, 0)) EXPECT_GT(d.pid, 1);
}

TEST(Descendants, PsOutputParsing) {
  auto rows = parse_ps_output("  1     0\n 42 +1\nbad line\n7\n -3 4 extra\n");
  EXPECT_EQ(rows, (std::vector<std::pair<pid_t, pid_t>>{{1, 0}, {42, 1}, {-3, 4}}));
}

}  // namespace
}  // namespace rovedizi::process

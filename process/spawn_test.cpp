#include "process/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "process/blocking_child.h"
#include "process/child_ledger.h"
#include "util/testing/eventually.h"

namespace rovedizi::process {
namespace {

using namespace std::chrono_literals;

// The descriptors a child started through the kit holds. The child is a shell that has `ls`
// list the shell's own /proc/<pid>/fd, so the descriptor `ls` holds on the folder it reads is
// not among them ("; true" keeps the shell from replacing itself with `ls`).
std::set<int> child_descriptors() {
  ChildCommand command("/bin/sh");
  command.args = {"-c", "ls /proc/$$/fd; true"};
  auto child = BlockingChild::start(command);
  EXPECT_TRUE(child) << child.error().message();
  if (!child) return {};
  child->reap();
  EXPECT_TRUE(child->wait_output(BlockingChild::Clock::now() + 10s));
  std::set<int> fds;
  std::istringstream lines(child->output(BlockingChild::Stream::Stdout));
  for (std::string line; std::getline(lines, line);) fds.insert(std::stoi(line));
  return fds;
}

TEST(SpawnProcess, ChildSeesOnlyItsStandardStreamsEvenBesideInheritableDescriptors) {
  // Opened without close-on-exec on purpose: the spawn itself must close them in the child.
  int file = ::open("/dev/null", O_RDONLY);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::fcntl(file, F_GETFD) & FD_CLOEXEC, 0);

  EXPECT_EQ(child_descriptors(), (std::set<int>{0, 1, 2}));

  ::close(file);
  ::close(pair[0]);
  ::close(pair[1]);
}

// A child started to die with its parent is started as any other: only its standard streams,
// the program found on PATH, its folder, its environment, a group of its own, SIGPIPE at its
// default, and a program that does not exist is the spawn's error.
TEST(SpawnProcess, AChildKilledWithItsParentStartsAsAnyOther) {
  // The standard signals each ignores: what the engine ignores stays ignored, SIGPIPE aside.
  std::vector<unsigned long long> ignored;
  for (const bool killed_with_parent : {false, true}) {
    SCOPED_TRACE(killed_with_parent ? "killed with its parent" : "plain");
    int file = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
    ASSERT_GE(file, 0);
    ChildCommand command("sh");
    // No pipeline before the listing: the shell would hold the pipe's ends meanwhile.
    command.args = {"-c",
                    "ls /proc/$$/fd; pwd; echo \"$GREETING\"; ps -o pgid= -p $$; "
                    "grep SigIgn /proc/$$/status; true"};
    command.cwd = "/usr";
    command.new_process_group = true;
    command.killed_with_parent = killed_with_parent;
    command.set_env("GREETING", "hello");
    auto child = BlockingChild::start(command);
    ::close(file);
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_EQ(WEXITSTATUS(child->reap()), 0);
    ASSERT_TRUE(child->wait_output(BlockingChild::Clock::now() + 10s));
    const auto out = child->output(BlockingChild::Stream::Stdout);
    const std::string expected = "0\n1\n2\n/usr\nhello\n";
    ASSERT_EQ(out.substr(0, expected.size()), expected) << out;
    std::istringstream rest(out.substr(expected.size()));
    pid_t group = 0;
    rest >> group;
    EXPECT_EQ(group, child->pid()) << out;
    const auto mask = std::stoull(out.substr(out.rfind('\t') + 1), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << out;
    ignored.push_back(mask & 0x7fffffffull);

    ChildCommand missing("no-such-program-anywhere");
    missing.killed_with_parent = killed_with_parent;
    auto failed = spawn_process(missing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), std::errc::no_such_file_or_directory);
  }
  ASSERT_EQ(ignored.size(), 2u);
  EXPECT_EQ(ignored[0], ignored[1]);
}

// The child ends with the thread that started it (as an engine's children end when it is
// killed); one started without the death signal outlives it.
TEST(SpawnProcess, AChildKilledWithItsParentEndsWithTheThreadThatStartedIt) {
  for (const bool killed_with_parent : {false, true}) {
    SCOPED_TRACE(killed_with_parent ? "killed with its parent" : "plain");
    pid_t pid = -1;
    std::thread starter([&] {
      ChildCommand command("/bin/sleep");
      command.args = {"300"};
      command.stdout_mode = Stdio::Null;
      command.stderr_mode = Stdio::Null;
      command.new_process_group = true;
      command.killed_with_parent = killed_with_parent;
      auto spawned = spawn_process(command);
      ASSERT_TRUE(spawned) << spawned.error().message();
      pid = spawned->pid;
    });
    starter.join();
    ASSERT_GT(pid, 0);
    if (!killed_with_parent) {
      int status = 0;
      EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0);  // still running
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    note_reaped(pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
  }
}

// A child whose status someone else took, or whose output had no pipe, must not pass for one that
// exited 0 having printed nothing.
TEST(BlockingChildFaults, AStatusTakenElsewhereAndAMissingPipeAreReported) {
  ChildCommand command("/bin/sh");
  command.args = {"-c", "exit 3"};
  auto reaped_elsewhere = BlockingChild::start(command);
  ASSERT_TRUE(reaped_elsewhere) << reaped_elsewhere.error().message();
  int status = 0;
  ASSERT_EQ(::waitpid(reaped_elsewhere->pid(), &status, 0), reaped_elsewhere->pid());
  reaped_elsewhere->reap();
  ASSERT_TRUE(reaped_elsewhere->wait_error());
  EXPECT_EQ(*reaped_elsewhere->wait_error(), std::errc::no_child_process);
  EXPECT_TRUE(reaped_elsewhere->piped(BlockingChild::Stream::Stdout));
  EXPECT_FALSE(reaped_elsewhere->read_error(BlockingChild::Stream::Stdout));

  command.stdout_mode = Stdio::Null;
  auto unpiped = BlockingChild::start(command);
  ASSERT_TRUE(unpiped) << unpiped.error().message();
  EXPECT_EQ(WEXITSTATUS(unpiped->reap()), 3);
  EXPECT_FALSE(unpiped->wait_error());
  EXPECT_FALSE(unpiped->piped(BlockingChild::Stream::Stdout));
  EXPECT_TRUE(unpiped->piped(BlockingChild::Stream::Stderr));
}

// The outcome a caller judges: a child's own status, or the failed wait of one whose status
// someone else took, whether or not reads are counted; asked twice, it answers the same.
TEST(BlockingChildFaults, TheOutcomeOfAChildWhoseStatusWasTakenElsewhereIsItsWaitError) {
  ChildCommand command("/bin/sh");
  command.args = {"-c", "echo out; exit 3"};
  for (const auto reads : {BlockingChild::Reads::Checked, BlockingChild::Reads::Ignored}) {
    auto own = BlockingChild::start(command);
    ASSERT_TRUE(own) << own.error().message();
    const auto status = own->outcome(reads);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 3);
    EXPECT_EQ(own->outcome(reads), status);

    auto taken = BlockingChild::start(command);
    ASSERT_TRUE(taken) << taken.error().message();
    int raw = 0;
    ASSERT_EQ(::waitpid(taken->pid(), &raw, 0), taken->pid());
    const auto unknown = taken->outcome(reads);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), std::errc::no_child_process);
    EXPECT_TRUE(taken->reaped());
    EXPECT_EQ(taken->outcome(reads), unknown);
  }
}

// A stop ends the children started to end at it, SIGTERM first and SIGKILL for one that ignores
// it, and their waits return; a child started without that is left running.
TEST(EndChildrenAtStop, EndsTheChildrenListedForItAndNoOther) {
  const auto start = [](const char* script, bool ends_at_stop) {
    ChildCommand command("/bin/sh");
    command.args = {"-c", script};
    BlockingChildOptions options;
    options.ends_at_stop = ends_at_stop;
    auto child = BlockingChild::start(command, options);
    EXPECT_TRUE(child) << child.error().message();
    return std::move(*child);
  };
  auto plain = start("echo ready; exec sleep 600", true);
  auto stubborn = start("trap '' TERM; echo ready; exec sleep 600", true);
  auto unlisted = start("echo ready; exec sleep 600", false);
  for (auto* child : {&plain, &stubborn, &unlisted}) {
    auto ready = [&] { return child->output(BlockingChild::Stream::Stdout) == "ready\n"; };
    ASSERT_TRUE(util::testing::eventually(ready, 30s));
  }
  end_children_at_stop(200ms);
  const int ended = plain.reap();
  ASSERT_TRUE(WIFSIGNALED(ended));
  EXPECT_EQ(WTERMSIG(ended), SIGTERM);
  const int killed = stubborn.reap();
  ASSERT_TRUE(WIFSIGNALED(killed));
  EXPECT_EQ(WTERMSIG(killed), SIGKILL);
  EXPECT_FALSE(unlisted.exit_status());
  unlisted.kill_group();
  EXPECT_EQ(WTERMSIG(unlisted.reap()), SIGKILL);
}

}  // namespace
}  // namespace rovedizi::process

#include "process/spawn.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "process/blocking_child.h"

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

}  // namespace
}  // namespace rovedizi::process

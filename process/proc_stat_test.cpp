/*
 * Checks the stat parser first on fixed lines, good and malformed, and then on the kernel's own
 * output for this process and for a zombie child.
 */
#include "process/proc_stat.h"

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "util/read_file.h"

namespace rovedizi::process {
namespace {

TEST(ProcStat, ReadsTheFieldsAfterTheLastParenthesis) {
  // Starts at field 6, so 987654 lands on field 22 and the three numbers after it must be ignored.
  // The -1 in field 8 shows that fields the parser does not use may be negative.
  const std::string tail = " 9 0 -1 4194560 1 0 0 0 3 1 0 0 20 0 11 0 987654 1 2 3\n";
  const struct {
    std::string text;
    std::optional<ProcStat> stat;
  } cases[] = {
      {"4242 (node (dev) x) S 17 4240" + tail, ProcStat{"node (dev) x", 'S', 17, 4240, 987654}},
      {"7 (a) b) Z 1 7" + tail, ProcStat{"a) b", 'Z', 1, 7, 987654}},
      {"9 () R 2 3" + tail, ProcStat{"", 'R', 2, 3, 987654}},
      {"4242 (short) S 17 1 2", std::nullopt},
      {"4242 (x) S -1 7" + tail, std::nullopt},
      {"4242 (x) S 17 seven" + tail, std::nullopt},
      {"4242 (x) S 17 7 9 0 -1 4194560 1 0 0 0 3 1 0 0 20 0 11 0 later", std::nullopt},
      {"no parentheses", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_proc_stat(c.text), c.stat) << c.text;
}

// The live file of this process and of a child that has exited but is not reaped yet.
TEST(ProcStat, ReadsALiveProcessAndAZombieChild) {
  auto self = util::read_file("/proc/self/stat");
  ASSERT_TRUE(self);
  auto own = parse_proc_stat(*self);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->ppid, static_cast<std::uint32_t>(::getppid()));
  EXPECT_EQ(own->pgrp, static_cast<std::uint32_t>(::getpgrp()));
  // The process is running while it reads its own file, hence 'R'.
  EXPECT_EQ(own->state, 'R');

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit keeps the forked copy from running exit handlers or further tests.
  if (child == 0) ::_exit(0);
  siginfo_t info{};
  // Waits for the exit and leaves the child unreaped.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  auto text = util::read_file("/proc/" + std::to_string(child) + "/stat");
  ASSERT_TRUE(text);
  auto zombie = parse_proc_stat(*text);
  ASSERT_TRUE(zombie);
  EXPECT_EQ(zombie->state, 'Z');
  EXPECT_EQ(zombie->ppid, static_cast<std::uint32_t>(::getpid()));
  // Reaped only now, because the /proc entry read above disappears with the reaping.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
}

}  // namespace
}  // namespace rovedizi::process

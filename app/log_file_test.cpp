/*
 * Exercises the log writer and the choice of log file against real files in temporary folders. The
 * writer tests use tiny caps to force rotation and compare the contents of the current and the
 * ".old" file after each write. The set-up tests play successive starts by calling the opening
 * function with made-up pids and one fixed time, closing a descriptor to stand for a process that
 * ended. A child process holds the lock where a rival is needed, and file times are set by hand
 * for the clean-up.
 */
#include "app/log_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "app/log_file_setup.h"
#include "app/testing/child.h"

namespace rovedizi::app {
namespace {

using testing::read_file;
using testing::TempDir;
namespace fs = std::filesystem;

// Sorted because directory iteration has no fixed order, so that whole lists can be compared.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Sets both access and modification time to `now - age`. A negative age puts the file in the
// future. Call it after writing the file, since a write would move the modification time again.
void set_age(const fs::path& path, std::chrono::system_clock::time_point now,
             std::chrono::seconds age) {
  const auto when =
      std::chrono::duration_cast<std::chrono::nanoseconds>((now - age).time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = when / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = when % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(LogFile, RotatesOnceTheCapIsReached) {
  TempDir dir;
  const auto path = dir / "rovedizi-engine.log";
  {
    // The object owns the descriptor and closes it at the end of this block, before the path is
    // opened again below.
    LogFile file(path, open_truncated(path), 10);
    // An error_code converts to true on failure, so EXPECT_FALSE means the write succeeded. The
    // count was 0 before this write, so no rotation happens yet even though it ends at 10.
    EXPECT_FALSE(file.write("0123456789"));  // reaches the cap exactly
    EXPECT_EQ(read_file(path), "0123456789");
    EXPECT_FALSE(fs::exists(dir / "rovedizi-engine.log.old"));
    // The count is 10, not below the cap, so the file is set aside before these four bytes go out.
    EXPECT_FALSE(file.write("abc\n"));  // the next line starts a fresh file
    EXPECT_EQ(read_file(dir / "rovedizi-engine.log.old"), "0123456789");
    EXPECT_EQ(read_file(path), "abc\n");
    // The count is 4, still below 10, so all 13 bytes go to the same file and the count becomes
    // 17.
    EXPECT_FALSE(file.write("0123456789xyz"));  // grows past the cap by the last line
    EXPECT_EQ(read_file(path), "abc\n0123456789xyz");
    // 17 is past the cap: this second rotation overwrites the first ".old" file.
    EXPECT_FALSE(file.write("next"));
    EXPECT_EQ(read_file(dir / "rovedizi-engine.log.old"), "abc\n0123456789xyz");
    EXPECT_EQ(read_file(path), "next");
  }
  // Counting starts at the size of the file it is given.
  {
    // Not truncated: the file still holds the four bytes of "next". With a cap of 4 the very first
    // write must rotate, which it would not do if counting began at zero.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    LogFile file(path, fd, 4);
    EXPECT_FALSE(file.write("!"));
    EXPECT_EQ(read_file(path), "!");
    EXPECT_EQ(read_file(dir / "rovedizi-engine.log.old"), "next");
  }
}

// Each write is one whole line, and the writer's mutex keeps the lines of different threads from
// mixing.
TEST(LogFile, ConcurrentWritersKeepLinesWhole) {
  TempDir dir;
  const auto path = dir / "rovedizi-engine.log";
  // 800 lines of 14 bytes make 11,200 bytes, far below this cap of 1,048,576, so no rotation takes
  // lines out of the file read below.
  LogFile file(path, open_truncated(path), 1 << 20);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&file, t] {
      for (int i = 0; i < 200; ++i) file.write("writer " + std::to_string(t) + " line\n");
    });
  }
  for (auto& w : writers) w.join();
  std::istringstream lines(read_file(path));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_TRUE(line.starts_with("writer ") && line.ends_with(" line")) << line;
  }
  EXPECT_EQ(count, 800);
}

// The first start must create the nested folders; the second must keep the first one's output as
// ".old" and begin with an empty file.
TEST(LogFileSetup, FirstAndSecondStart) {
  TempDir dir;
  const auto logs = dir / "data/logs";
  const auto now = std::chrono::system_clock::now();
  {
    auto first = open_log_file(logs, "engine", 4711, now);
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(first->fallback);
    EXPECT_EQ(first->path, logs / "rovedizi-engine.log");
    // No ".old" yet, because the main file did not exist before this start.
    EXPECT_EQ(names_in(logs), std::vector<std::string>{"rovedizi-engine.log"});
    ASSERT_EQ(::write(first->fd, "run 1\n", 6), 6);
    ::close(first->fd);
  }
  auto second = open_log_file(logs, "engine", 4712, now);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->fallback);
  EXPECT_EQ(read_file(logs / "rovedizi-engine.log.old"), "run 1\n");
  EXPECT_EQ(read_file(logs / "rovedizi-engine.log"), "");
  // The fresh file is held under the lock.
  const int other = ::open((logs / "rovedizi-engine.log").c_str(), O_RDWR | O_CLOEXEC);
  // flock ties a lock to one open of the file, so a second open conflicts even within the same
  // process.
  EXPECT_FALSE(try_lock_exclusive(other));
  ::close(other);
  ::close(second->fd);
}

TEST(LogFileSetup, LockedMainFileSendsThisProcessToItsOwnFile) {
  TempDir dir;
  const auto logs = dir / "logs";
  fs::create_directories(logs);
  std::ofstream(logs / "rovedizi-engine.log") << "the other engine's lines\n";
  // Another process holds the main file's lock.
  testing::Child holder({"/usr/bin/flock", (logs / "rovedizi-engine.log").string(), "sleep", "30"},
                        testing::environment_with({}), dir.path());
  // The child needs time to start and take the lock. Each try that succeeds in locking gives the
  // lock up again by closing its descriptor, leaving it free for the child.
  ASSERT_TRUE(testing::eventually([&] {
    const int fd = ::open((logs / "rovedizi-engine.log").c_str(), O_RDONLY | O_CLOEXEC);
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return locked;
  }));
  const auto now = std::chrono::system_clock::now();
  std::ofstream(logs / "rovedizi-engine.99.log") << "old";
  // Old enough to be swept, so its survival shows that the clean-up did not run.
  set_age(logs / "rovedizi-engine.99.log", now, std::chrono::hours(24 * 8));

  auto opened = open_log_file(logs, "engine", 4242, now);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->fallback);
  EXPECT_EQ(opened->path, logs / "rovedizi-engine.4242.log");
  ASSERT_EQ(::write(opened->fd, "mine\n", 5), 5);
  ::close(opened->fd);
  EXPECT_EQ(read_file(logs / "rovedizi-engine.4242.log"), "mine\n");
  EXPECT_EQ(read_file(logs / "rovedizi-engine.log"), "the other engine's lines\n");
  EXPECT_FALSE(fs::exists(logs / "rovedizi-engine.log.old"));
  // No clean-up without the lock.
  EXPECT_TRUE(fs::exists(logs / "rovedizi-engine.99.log"));
}

TEST(LogFileSetup, CleanUpRemovesOnlyStaleFallbackFiles) {
  TempDir dir;
  const auto logs = dir.path();
  const auto now = std::chrono::system_clock::now();
  using std::chrono::hours;
  using std::chrono::seconds;
  struct Case {
    std::string name;
    seconds age;
    bool kept;
  };
  // Covers both sides of the age limit to the second, a future time, an empty and a non-digit
  // middle, and names of another mode or with another ending. Only names of the "engine" pattern
  // that are past the limit may go.
  const std::vector<Case> cases = {
      {"rovedizi-engine.123.log", hours(24 * 8), false},
      {"rovedizi-engine.124.log", hours(24 * 6), true},
      {"rovedizi-engine..log", hours(24 * 8), false},
      {"rovedizi-engine.12a.log", hours(24 * 8), true},
      {"rovedizi-engine.125.log", seconds(604800), true},
      {"rovedizi-engine.126.log", seconds(604801), false},
      {"rovedizi-engine.127.log", seconds(-3600), true},
      {"rovedizi-engine.log.old", hours(24 * 30), true},
      {"rovedizi-engine.128.log.old", hours(24 * 30), true},
      {"rovedizi-mcp.129.log", hours(24 * 30), true},
      {"other.log", hours(24 * 30), true},
  };
  for (const auto& c : cases) {
    std::ofstream(logs / c.name) << "x";
    set_age(logs / c.name, now, c.age);
  }
  remove_stale_fallback_files(logs, "engine", now);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(logs / c.name), c.kept) << c.name;
}

// A regular file stands where the parent folder should be, so creating the logs folder fails
// whatever the user's permissions.
TEST(LogFileSetup, NoFileWhenTheFolderCannotBeMade) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  EXPECT_FALSE(open_log_file(dir / "file" / "logs", "engine", 1, std::chrono::system_clock::now())
                   .has_value());
}

}  // namespace
}  // namespace rovedizi::app

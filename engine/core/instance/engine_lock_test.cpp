/*
 * Takes the engine lock in temporary directories with real file locks. The rival holder is either
 * a `flock` child process or an earlier acquisition in this same process, and the state of
 * `engine.lock` is read through a separate descriptor. The first group of tests covers the plain
 * acquisition, including what it writes, what it cleans up and how it refuses. The last group
 * drives the retrying coroutine to its end on a private io_context.
 */
#include "engine/core/instance/engine_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "app/testing/child.h"
#include "engine/core/instance/lock_retry.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::instance {
namespace {

using app::testing::Child;
using app::testing::read_file;
using app::testing::TempDir;
using Clock = std::chrono::steady_clock;

// Probes by trying to take the lock without waiting. A flock lock belongs to the open file
// description, so this fresh open conflicts even with a lock held by this same process. A file
// that cannot be opened counts as not held, and a failure of flock counts as held.
bool lock_is_held(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // If the probe does get the lock, closing the descriptor gives it up again.
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

// Another process holding `engine.lock` with `content` in it, for `seconds`.
std::unique_ptr<Child> hold_lock(const TempDir& dir, const std::string& content,
                                 const std::string& seconds = "30") {
  const auto path = dir / "engine.lock";
  // The temporary stream is closed at the end of this statement, so the content is in the file
  // before the child starts.
  std::ofstream(path, std::ios::binary) << content;
  // `flock` keeps the lock while `sleep` runs, so the lock is given up after about `seconds`.
  auto child = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/flock", path.string(), "sleep", seconds},
      app::testing::environment_with({}), dir.path());
  // Starting a process takes time. Without this wait the test could take the lock before the child
  // does.
  EXPECT_TRUE(app::testing::eventually([&] { return lock_is_held(path); }));
  return child;
}

TEST(EngineLock, FirstStartCreatesTheFileWithThisProcessId) {
  TempDir dir;
  auto lock = acquire_engine_lock(dir.path());
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(read_file(dir / "engine.lock"), std::to_string(::getpid()));
  EXPECT_TRUE(lock_is_held(dir / "engine.lock"));
  release_engine_lock(std::move(*lock));
  EXPECT_FALSE(lock_is_held(dir / "engine.lock"));
  EXPECT_EQ(read_file(dir / "engine.lock"), std::to_string(::getpid()));  // left in place
}

TEST(EngineLock, StaleFileOfAnEndedEngineDoesNotBlock) {
  TempDir dir;
  // The file exists but nobody has it locked. Its text is longer than a process id, so the exact
  // comparison below also shows that no tail of the old content is left.
  std::ofstream(dir / "engine.lock") << "99999999 and more text that is longer";
  auto lock = acquire_engine_lock(dir.path());
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(read_file(dir / "engine.lock"), std::to_string(::getpid()));
}

// A crashed holder's half-written files go once the lock is taken, and only then: while
// another engine holds the lock they may be its writes in flight.
TEST(EngineLock, TakingTheLockRemovesTheTemporariesACrashedHolderLeft) {
  TempDir dir;
  auto holder = acquire_engine_lock(dir.path());
  ASSERT_TRUE(holder.has_value());
  const std::string temporary = ".session.json.0123456789abcdef.tmp";
  std::ofstream(dir / temporary) << "partial";
  std::ofstream(dir / "session.json") << "whole";
  // This attempt is refused while `holder` has the lock, and the temporary must survive it.
  EXPECT_FALSE(acquire_engine_lock(dir.path()).has_value());
  EXPECT_TRUE(std::filesystem::exists(dir / temporary));
  release_engine_lock(std::move(*holder));
  auto lock = acquire_engine_lock(dir.path());
  ASSERT_TRUE(lock.has_value()) << engine::to_string(lock.error());
  EXPECT_FALSE(std::filesystem::exists(dir / temporary));
  EXPECT_EQ(read_file(dir / "session.json"), "whole");
}

TEST(EngineLock, RefusalNamesTheRecordedHolderAfterAboutOneSecond) {
  // Whitespace around the recorded text is dropped, so " 42\n" is reported as 42. Empty or blank
  // content and the lone byte 0xff, which is not valid UTF-8, are reported as "unknown".
  const std::vector<std::pair<std::string, std::string>> cases = {{"4711", "4711"},
                                                                  {" 42\n", "42"},
                                                                  {"", "unknown"},
                                                                  {" \n\t", "unknown"},
                                                                  {"\xff", "unknown"}};
  for (const auto& [content, holder] : cases) {
    TempDir dir;
    auto other = hold_lock(dir, content);
    const auto started = Clock::now();
    auto lock = acquire_engine_lock(dir.path());
    const auto waited = Clock::now() - started;
    ASSERT_FALSE(lock.has_value());
    const auto* held = lock.error().kept_if<EngineLockHeld>();
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->holder, holder);
    EXPECT_EQ(engine::to_string(lock.error()),
              "another rovedizi engine is already running on " + dir.path().string() + " (pid " +
                  holder + "); stop it or use a different data dir (ROVEDIZI_DATA_DIR)");
    // The lower bound shows that the acquisition waits before it refuses. The upper one is far
    // looser, which leaves room for a busy machine.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_EQ(read_file(dir / "engine.lock"), content);  // the holder's file is untouched
  }
}

TEST(EngineLock, HolderReleasingWithinTheFirstSecondLetsTheWaiterIn) {
  TempDir dir;
  // 0.3 s is shorter than the roughly one second a plain acquisition waits, so the holder is gone
  // before the waiter would be refused.
  auto other = hold_lock(dir, "1", "0.3");
  auto lock = acquire_engine_lock(dir.path());
  ASSERT_TRUE(lock.has_value()) << engine::to_string(lock.error());
  EXPECT_EQ(read_file(dir / "engine.lock"), std::to_string(::getpid()));
}

// This needs a lock tied to the open file, as flock's is. POSIX record locks belong to the process
// and would let the second acquisition through.
TEST(EngineLock, SecondHandleInTheSameProcessIsRefused) {
  TempDir dir;
  auto first = acquire_engine_lock(dir.path());
  ASSERT_TRUE(first.has_value());
  auto second = acquire_engine_lock(dir.path());
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().kept_if<EngineLockHeld>(), nullptr);
}

TEST(EngineLock, ChildProcessesDoNotInheritTheLock) {
  TempDir dir;
  auto lock = acquire_engine_lock(dir.path());
  ASSERT_TRUE(lock.has_value());
  // A descriptor inherited across exec refers to the same open file, and closing ours would then
  // not free the lock while the child lived.
  EXPECT_NE(::fcntl(lock->fd(), F_GETFD) & FD_CLOEXEC, 0);
  Child child({"/bin/sleep", "30"}, app::testing::environment_with({}), dir.path());
  release_engine_lock(std::move(*lock));
  EXPECT_FALSE(lock_is_held(dir / "engine.lock"));
  // The check above proves something only if the child outlived the release.
  EXPECT_TRUE(child.running());
}

TEST(EngineLock, MissingDataDirectoryIsAnIoError) {
  TempDir dir;
  auto lock = acquire_engine_lock(dir / "missing");
  ASSERT_FALSE(lock.has_value());
  ASSERT_TRUE(std::holds_alternative<engine::EngineError::Io>(lock.error().value));
  EXPECT_EQ(std::get<engine::EngineError::Io>(lock.error().value).error,
            std::errc::no_such_file_or_directory);
}

// Runs the patient acquisition and reports whether it got the lock and its error text.
std::pair<bool, std::string> acquire_patiently(
    const std::filesystem::path& dir, RetryWindow window,
    std::function<bool()> stop = [] { return false; }) {
  boost::asio::io_context io;
  // The lambda captures nothing. Its inputs are parameters, which are kept in the coroutine frame,
  // whereas captures would depend on the lifetime of the lambda object.
  return util::testing::run_until_done(
      io,
      [](std::filesystem::path dir, RetryWindow window,
         std::function<bool()> stop) -> boost::asio::awaitable<std::pair<bool, std::string>> {
        auto lock = co_await acquire_engine_lock_patiently(dir, window, stop);
        if (lock) co_return std::pair{true, std::string()};
        co_return std::pair{false, engine::to_string(lock.error())};
      }(dir, window, std::move(stop)));
}

TEST(EngineLockRetry, KeepsTryingUntilTheHolderIsGone) {
  TempDir dir;
  // 1.6 s outlasts the roughly one second of a single acquisition, so success here takes a
  // repeated attempt.
  auto other = hold_lock(dir, "77", "1.6");
  const auto [taken, error] =
      acquire_patiently(dir.path(), {std::chrono::seconds(20), std::chrono::milliseconds(50)});
  EXPECT_TRUE(taken) << error;
  EXPECT_EQ(read_file(dir / "engine.lock"), std::to_string(::getpid()));
}

TEST(EngineLockRetry, GivesUpWithTheLastErrorWhenTheWindowCloses) {
  TempDir dir;
  auto other = hold_lock(dir, "77");
  const auto started = Clock::now();
  // With about one second per attempt, the first ends inside the 1.5 s window. After the 50 ms
  // pause the second ends near 2.05 s, past the window, and its error is returned.
  const auto [taken, error] = acquire_patiently(
      dir.path(), {std::chrono::milliseconds(1500), std::chrono::milliseconds(50)});
  EXPECT_FALSE(taken);
  EXPECT_NE(error.find("(pid 77)"), std::string::npos) << error;
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(1500));
}

TEST(EngineLockRetry, StopsAskingOnceAStopIsRequested) {
  TempDir dir;
  auto other = hold_lock(dir, "77");
  const auto started = Clock::now();
  // The stop is already requested, so the check after the first failed attempt ends the wait, long
  // before the 60 s window.
  const auto [taken, error] = acquire_patiently(
      dir.path(), {std::chrono::seconds(60), std::chrono::milliseconds(50)}, [] { return true; });
  EXPECT_FALSE(taken);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
}  // namespace rovedizi::instance

/*
 * Checks the retry loop with a fake removal and pause, so nothing really sleeps, then the naming,
 * mode and removal of real folders.
 */
#include "harness/scratch/scratch_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace rovedizi::harness {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ScratchDir, RemovalRetries) {
  struct Case {
    int failures;  // attempts that fail before one succeeds (99: never)
    int pauses;
  } cases[] = {{0, 0}, {2, 2}, {99, 9}};
  // With {2, 2}, calls 1 and 2 fail and call 3 succeeds, giving two pauses; with 99, the loop
  // gives up after call 10 and nine pauses.
  for (const auto& c : cases) {
    int calls = 0;
    int pauses = 0;
    scratch::remove_dir_with(
        "/nowhere",
        [&](const fs::path&) {
          ++calls;
          return calls <= c.failures ? std::make_error_code(std::errc::device_or_resource_busy)
                                     : std::error_code{};
        },
        [&](std::chrono::milliseconds d) {
          EXPECT_EQ(d, 50ms);
          ++pauses;
        });
    EXPECT_EQ(pauses, c.pauses);
    EXPECT_EQ(calls, std::min(c.failures + 1, 10));
  }
  int calls = 0;
  scratch::remove_dir_with(
      "/nowhere",
      [&](const fs::path&) {
        ++calls;
        return std::make_error_code(std::errc::no_such_file_or_directory);
      },
      [](std::chrono::milliseconds) { FAIL() << "no pause for a missing folder"; });
  EXPECT_EQ(calls, 1);
}

TEST(ScratchDir, NamesAreUniquePrivateAndRemovedWhenDropped) {
  EXPECT_EQ(adapter_install::scratch_dir_name("pi mcp/2", 42, 7), "rovedizi-pi-mcp-2-42-7");
  // Each accented letter is two bytes but gives one dash, so the label becomes "-t-" between the
  // two separators.
  EXPECT_EQ(adapter_install::scratch_dir_name("\u00e9t\u00e9", 1, 0), "rovedizi--t--1-0");
  auto a = adapter_install::scratch_dir("probe");
  auto b = adapter_install::scratch_dir("probe");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  struct stat st {};
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  {
    ScratchDir owned(*a);
    fs::create_directories(*a / "deep/er");
    // This empties the path, so the destructor posts nothing and the check below needs no wait.
    owned.remove_now();
  }
  EXPECT_FALSE(fs::exists(*a));
  { ScratchDir dropped(*b); }
  // The drop removes the folder on the pool, so poll for it, up to 200 times 5 ms.
  for (int i = 0; i < 200 && fs::exists(*b); ++i) usleep(5000);
  EXPECT_FALSE(fs::exists(*b));
}

}  // namespace
}  // namespace rovedizi::harness

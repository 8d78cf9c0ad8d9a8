// The engine the end-to-end tests run, while another build replaces the build's output as the
// linker does (removed first, then written under another name and renamed into place): the
// tests' link to it is never missing, keeps the engine it had meanwhile, and the next test
// process links the new one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/testing/child.h"
#include "tests/testing/engine_executable.h"

namespace rovedizi::tests {
namespace {

namespace fs = std::filesystem;

TEST(EngineExecutable, TheLinkIsNeverMissingWhileABuildReplacesTheEngine) {
  app::testing::TempDir dir;
  const fs::path built = dir.path() / "build" / "rovedizi-engine";
  const fs::path link = dir.path() / "work" / "engine" / "rovedizi-engine";
  fs::create_directories(built.parent_path());
  std::ofstream(built) << "one";
  EXPECT_EQ(linked_executable(built, link), link);
  EXPECT_TRUE(fs::equivalent(built, link));
  // Linked already: nothing changes.
  EXPECT_EQ(linked_executable(built, link), link);

  // Another build links the engine: its output is gone until the new one is renamed in.
  fs::remove(built);
  EXPECT_EQ(app::testing::read_file(link), "one");
  // A test process that starts meanwhile waits for the new engine.
  std::thread starting([&] { EXPECT_EQ(linked_executable(built, link), link); });
  EXPECT_EQ(app::testing::read_file(link), "one");
  std::ofstream(built.string() + ".tmp") << "two";
  fs::rename(built.string() + ".tmp", built);
  starting.join();
  EXPECT_TRUE(fs::equivalent(built, link));
  EXPECT_EQ(app::testing::read_file(link), "two");
  // Only the link is left in the work folder.
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(link.parent_path())) ++entries;
  EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace rovedizi::tests

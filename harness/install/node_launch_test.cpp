/*
 * Runs find_node on small files written to a fresh temporary folder for each test. A few leading
 * bytes are enough to pass for a native binary, since the entries are only inspected and not
 * started.
 */
#include "harness/install/node_launch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace rovedizi::harness::install {
namespace {

namespace fs = std::filesystem;

class NodeLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "rovedizi-node-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return dir_ / name;
  }
  fs::path dir_;
};

TEST_F(NodeLaunchTest, NativeEntriesRunThemselvesScriptsRunUnderNode) {
  // The explicit lengths keep the NUL byte in the "MZ" sample. The first literal is split because
  // "E" is a hex digit and would otherwise be read as part of the \x7f escape.
  for (const std::string& magic :
       {std::string("\x7f"
                    "ELF\x02\x01",
                    6),
        std::string("MZ\x90\x00", 4), std::string("\xcf\xfa\xed\xfe", 4)}) {
    auto entry = write("native", magic);
    auto launch = find_node(entry);
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->program, entry);
    EXPECT_TRUE(launch->args.empty());
  }
  auto script = write("hub.js", "#!/usr/bin/env node\n");
  auto launch = find_node(script);
  // The native cases above need no node and have been checked by now; only the script case depends
  // on one.
  if (!launch) GTEST_SKIP() << "node is not installed: " << launch.error().to_string();
  EXPECT_EQ(launch->program.filename(), "node");
  EXPECT_EQ(launch->args, (std::vector<std::string>{script.string()}));
}

TEST_F(NodeLaunchTest, BatchFilesAreRefused) {
  // The upper-case extension covers the case-insensitive match.
  EXPECT_FALSE(find_node(write("hub.CMD", "@echo off\n")));
  EXPECT_FALSE(find_node(write("hub.bat", "@echo off\n")));
}

}  // namespace
}  // namespace rovedizi::harness::install

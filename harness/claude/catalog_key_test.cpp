// Claude Code's catalog key is the shared one over its found program.

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "harness/claude/claude_harness.h"
#include "harness/testing/catalog_key.h"
#include "harness/testing/temp_dir.h"

namespace rovedizi::harness::claude {
namespace {

TEST(ClaudeCatalogKey, ComesFromAgentConfigPaths) {
  testing::TempDir dir;
  // A small shell script plays the program and prints a version line whatever its arguments are.
  auto program = dir.script("claude", "#!/bin/sh\necho '2.1.0 (Claude Code)'\n");
  boost::asio::io_context io;
  // The injected finder returns the script, so the test does not depend on an installed program.
  ClaudeHarness harness(
      io.get_executor(),
      [program]() -> std::expected<std::filesystem::path, HarnessError> { return program; });
  auto context = testing::expect_catalog_key(harness, HarnessKind::ClaudeCode, program);
  ASSERT_TRUE(context);
  // Only the number is kept from the printed "2.1.0 (Claude Code)".
  EXPECT_EQ(context->binary_version, "2.1.0");
}

}  // namespace
}  // namespace rovedizi::harness::claude

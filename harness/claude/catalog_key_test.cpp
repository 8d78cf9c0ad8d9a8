// Claude Code's catalog key is the shared one over its found program.

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "harness/claude/claude_harness.h"
#include "harness/install/agent_config.h"
#include "harness/testing/temp_dir.h"

namespace rovedizi::harness::claude {
namespace {

TEST(ClaudeCatalogKey, ComesFromAgentConfigPaths) {
  testing::TempDir dir;
  auto program = dir.script("claude", "#!/bin/sh\necho '2.1.0 (Claude Code)'\n");
  boost::asio::io_context io;
  ClaudeHarness harness(
      io.get_executor(),
      [program]() -> std::expected<std::filesystem::path, HarnessError> { return program; });
  auto context = harness.discovery_context();
  auto expected = install::agent_config_paths(HarnessKind::ClaudeCode, program, {});
  ASSERT_TRUE(context);
  ASSERT_TRUE(expected) << expected.error().to_string();
  EXPECT_EQ(context->fingerprint, expected->fingerprint);
  EXPECT_EQ(context->binary_path, expected->binary_path);
  EXPECT_EQ(context->binary_version, "2.1.0");
}

}  // namespace
}  // namespace rovedizi::harness::claude

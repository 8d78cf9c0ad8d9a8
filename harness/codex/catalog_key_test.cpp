// Codex's catalog key is the shared one over its program.

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "harness/codex/codex_harness.h"
#include "harness/install/agent_config.h"
#include "harness/testing/temp_dir.h"

namespace rovedizi::harness::codex {
namespace {

TEST(CodexCatalogKey, ComesFromAgentConfigPaths) {
  testing::TempDir dir;
  auto program = dir.script("codex", "#!/bin/sh\necho 'codex-cli 0.120.0'\n");
  boost::asio::io_context io;
  CodexSettings settings;
  settings.executable = program;
  CodexHarness harness(io.get_executor(), settings);
  auto context = harness.discovery_context();
  auto expected = install::agent_config_paths(HarnessKind::Codex, program, {});
  ASSERT_TRUE(context);
  ASSERT_TRUE(expected) << expected.error().to_string();
  EXPECT_EQ(context->fingerprint, expected->fingerprint);
  EXPECT_EQ(context->binary_path, expected->binary_path);
  EXPECT_EQ(context->binary_version, "0.120.0");
}

}  // namespace
}  // namespace rovedizi::harness::codex

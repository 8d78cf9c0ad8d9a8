// OpenCode's catalog key is the shared one over its program.

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "harness/install/agent_config.h"
#include "harness/opencode/opencode_harness.h"
#include "harness/testing/temp_dir.h"

namespace rovedizi::harness::opencode {
namespace {

TEST(OpencodeCatalogKey, ComesFromAgentConfigPaths) {
  testing::TempDir dir;
  auto program = dir.script("opencode", "#!/bin/sh\necho '1.14.2'\n");
  boost::asio::io_context io;
  OpencodeSettings settings;
  settings.executable = program;
  OpencodeHarness harness(io.get_executor(), settings);
  auto context = harness.discovery_context();
  auto expected = install::agent_config_paths(HarnessKind::Opencode, program, {});
  ASSERT_TRUE(context);
  ASSERT_TRUE(expected) << expected.error().to_string();
  EXPECT_EQ(context->fingerprint, expected->fingerprint);
  EXPECT_EQ(context->binary_path, expected->binary_path);
  EXPECT_EQ(context->binary_version, "1.14.2");
}

}  // namespace
}  // namespace rovedizi::harness::opencode

// Codex's catalog key is the shared one over its program.

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "harness/codex/codex_harness.h"
#include "harness/testing/catalog_key.h"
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
  auto context = testing::expect_catalog_key(harness, HarnessKind::Codex, program);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->binary_version, "0.120.0");
}

}  // namespace
}  // namespace rovedizi::harness::codex

// Codex's catalog key is the shared one over its program.

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "harness/codex/codex_harness.h"
#include "harness/testing/catalog_key.h"
#include "harness/testing/run_async.h"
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

// A configured program that is gone has no key: the lookup's error is the key's answer and the
// refresh's, unchanged, before any discovery runs.
TEST(CodexCatalogKey, AProgramThatIsGoneAnswersTheLookupError) {
  testing::TempDir dir;
  CodexSettings settings;
  settings.executable = dir.path() / "codex";
  testing::run_async([&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
    CodexHarness harness(ex, settings);
    auto context = harness.discovery_context();
    auto refreshed = co_await harness.refresh_catalog(false);
    EXPECT_TRUE(!context && context.error().as<HarnessError::BinaryNotFound>());
    EXPECT_TRUE(!refreshed && refreshed.error().as<HarnessError::BinaryNotFound>());
    if (!context && !refreshed) {
      EXPECT_EQ(refreshed.error().to_string(), context.error().to_string());
    }
  });
}

}  // namespace
}  // namespace rovedizi::harness::codex

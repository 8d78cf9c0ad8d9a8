// OpenCode's catalog key is the shared one over its program.

#include <stdlib.h>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "harness/opencode/opencode_harness.h"
#include "harness/testing/catalog_key.h"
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
  auto context = testing::expect_catalog_key(harness, HarnessKind::Opencode, program);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->binary_version, "1.14.2");
}

// A program that the lookup cannot find has no key: the lookup's error is the answer.
TEST(OpencodeCatalogKey, AProgramThatIsGoneAnswersTheLookupError) {
  testing::expect_a_gone_program_answers_the_lookup_error<OpencodeHarness, OpencodeSettings>(
      "OPENCODE_EXECUTABLE", "opencode");
}

}  // namespace
}  // namespace rovedizi::harness::opencode

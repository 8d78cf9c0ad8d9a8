// Pi's catalog key is the shared one over its program, with the agent folder's models and
// settings files as extras.

#include <stdlib.h>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "harness/pi/pi_harness.h"
#include "harness/testing/catalog_key.h"
#include "harness/testing/temp_dir.h"

namespace rovedizi::harness::pi {
namespace {

TEST(PiCatalogKey, ComesFromAgentConfigPathsWithTheAgentFolderFiles) {
  testing::TempDir dir;
  auto program = dir.script("pi", "#!/bin/sh\necho '0.85.1'\n");
  auto models = dir.file("agent/models.json", "{\"providers\":{}}");
  boost::asio::io_context io;
  PiSettings settings;
  settings.executable = program;
  settings.agent_dir = dir.path() / "agent";
  PiHarness harness(io.get_executor(), settings);
  auto context = testing::expect_catalog_key(harness, HarnessKind::Pi, program,
                                             {models, dir.path() / "agent" / "settings.json"});
  ASSERT_TRUE(context);
  // The models file is part of the key.
  dir.file("agent/models.json", "{\"providers\":{\"x\":{}}}");
  auto changed = harness.discovery_context();
  ASSERT_TRUE(changed && *changed);
  EXPECT_NE((*changed)->fingerprint, context->fingerprint);
}

// A program that the lookup cannot find has no key: the lookup's error is the answer.
TEST(PiCatalogKey, AProgramThatIsGoneAnswersTheLookupError) {
  testing::expect_a_gone_program_answers_the_lookup_error<PiHarness, PiSettings>("PI_EXECUTABLE",
                                                                                 "pi");
}

}  // namespace
}  // namespace rovedizi::harness::pi

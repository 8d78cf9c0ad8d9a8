// An ACP agent's catalog key is the shared one over its program, with Antigravity's sign-in
// files as extras.

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "harness/acp/acp_harness.h"
#include "harness/acp/agent_spec.h"
#include "harness/acp/antigravity_paths.h"
#include "harness/testing/catalog_key.h"
#include "harness/testing/temp_dir.h"

namespace rovedizi::harness::acp {
namespace {

// Both harnesses get the same script and settings, so the program alone can't make their keys
// differ.
TEST(AcpCatalogKey, ComesFromAgentConfigPaths) {
  testing::TempDir dir;
  auto program = dir.script("agent", "#!/bin/sh\necho '1.0.4'\n");
  AcpSettings settings;
  settings.executable = program;
  boost::asio::io_context io;

  AcpHarness grok(io.get_executor(), grok_spec(), settings);
  auto context = testing::expect_catalog_key(grok, HarnessKind::Grok, program);
  // Fatal on failure, since the comparison at the end dereferences this result.
  ASSERT_TRUE(context);

  auto home = dir.path() / "gemini";
  // GEMINI_HOME is answered with the temp directory and other names go to the process environment,
  // so the harness is pointed at the same home that antigravity_auth_files gets below. The lambda
  // copies `home`, so it owns the path it answers with.
  util::EnvLookup env = [home](const std::string& name) -> std::optional<std::string> {
    if (name == "GEMINI_HOME") return home.string();
    return util::process_env()(name);
  };
  AcpHarness antigravity(io.get_executor(), antigravity_spec(), settings, env);
  auto signed_in = testing::expect_catalog_key(antigravity, HarnessKind::Antigravity, program,
                                               antigravity_auth_files(home));
  ASSERT_TRUE(signed_in);
  EXPECT_NE(signed_in->fingerprint, context->fingerprint);
}

}  // namespace
}  // namespace rovedizi::harness::acp

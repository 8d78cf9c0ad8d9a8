// The installed check of the ACP agents: a set override decides alone, then the installed
// archive server, then the program search; a managed npm adapter does not count.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "harness/acp/acp_harness.h"
#include "harness/acp/agent_spec.h"
#include "harness/executable/search.h"
#include "harness/testing/temp_dir.h"

namespace rovedizi::harness::acp {
namespace {

util::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto found = vars.find(name);
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
}

TEST(AcpInstalled, OverrideDecidesAloneAndAManagedAdapterDoesNotCount) {
  ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
  harness::testing::TempDir dir;
  auto program = dir.script("grok", "#!/bin/sh\n");
  auto missing = (dir.path() / "nope").string();
  // A finished managed adapter install is there in every case.
  NpmAdapterHooks managed;
  managed.installed_entry = [program](const NpmAdapterCommand&) {
    return std::optional<std::filesystem::path>(program);
  };
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool installed;
  };
  const std::vector<Case> cases = {
      {"override names a program", {{"GROK_EXECUTABLE", program.string()}}, true},
      {"override names a folder", {{"GROK_EXECUTABLE", dir.path().string()}}, false},
      {"override names nothing", {{"GROK_EXECUTABLE", missing}}, false},
      {"only the managed npm adapter", {}, false},
      {"empty override is unset", {{"GROK_EXECUTABLE", ""}}, false},
  };
  if (executable::search_dirs("grok", {})) GTEST_SKIP() << "a grok program is installed here";
  boost::asio::io_context io;
  for (const auto& c : cases) {
    EXPECT_EQ(is_agent_installed(grok_spec(), std::nullopt, env_of(c.env)), c.installed) << c.name;
    AcpSettings settings;
    settings.npm = managed;
    AcpHarness harness(io.get_executor(), grok_spec(), settings, env_of(c.env));
    EXPECT_EQ(harness.is_installed(), c.installed) << c.name;
  }
}

// A managed adapter's entry runs by what it is: a native program itself, any script under
// node (a shell script too), a batch wrapper not at all.
TEST(AcpNodeCommand, NativeEntryRunsItselfAnythingElseUnderNode) {
  harness::testing::TempDir dir;
  auto native = dir.path() / "native";
  std::filesystem::copy_file("/bin/true", native);
  auto shell = dir.script("adapter", "#!/bin/sh\necho hi\n");
  auto batch = dir.script("adapter.CMD", "@echo off\n");

  auto direct = node_command(native);
  ASSERT_TRUE(direct) << direct.error().to_string();
  EXPECT_EQ(direct->program, native);
  EXPECT_TRUE(direct->args.empty());

  auto script = node_command(shell);
  if (script) {
    EXPECT_EQ(script->program.filename(), "node");
    EXPECT_EQ(script->args, (std::vector<std::string>{shell.string()}));
  } else {
    EXPECT_TRUE(script.error().as<HarnessError::BinaryNotFound>()) << script.error().to_string();
  }

  auto wrapper = node_command(batch);
  ASSERT_FALSE(wrapper);
  EXPECT_EQ(wrapper.error().to_string(),
            "adapter install failed: managed adapter entry " + batch.string() +
                " is a Windows batch wrapper; install a package exposing a JavaScript entry or "
                "native .exe instead");
}

}  // namespace
}  // namespace rovedizi::harness::acp

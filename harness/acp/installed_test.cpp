// The installed check of the ACP agents: a set override decides alone, then the managed
// install, then the program search.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "harness/acp/acp_harness.h"
#include "harness/acp/agent_spec.h"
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

TEST(AcpInstalled, OverrideDecidesAloneThenTheManagedAdapter) {
  harness::testing::TempDir dir;
  auto program = dir.script("grok", "#!/bin/sh\n");
  auto missing = (dir.path() / "nope").string();
  std::vector<std::string> asked;
  NpmInstalledLookup managed = [&asked, program](const NpmAdapterCommand& npm) {
    asked.push_back(npm.package + "@" + npm.version + " " + npm.command);
    return std::optional<std::filesystem::path>(program);
  };
  NpmInstalledLookup none = [](const NpmAdapterCommand&) {
    return std::optional<std::filesystem::path>();
  };
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    NpmInstalledLookup lookup;
    bool installed;
  };
  const std::vector<Case> cases = {
      {"override names a program", {{"GROK_EXECUTABLE", program.string()}}, none, true},
      {"override names a folder", {{"GROK_EXECUTABLE", dir.path().string()}}, managed, false},
      {"override names nothing", {{"GROK_EXECUTABLE", missing}}, managed, false},
      {"managed npm adapter", {}, managed, true},
      {"empty override is unset", {{"GROK_EXECUTABLE", ""}}, managed, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_agent_installed(grok_spec(), std::nullopt, env_of(c.env), c.lookup), c.installed)
        << c.name;
  }
  EXPECT_EQ(asked, (std::vector<std::string>(2, "@xai-official/grok@1.0.4 grok")));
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

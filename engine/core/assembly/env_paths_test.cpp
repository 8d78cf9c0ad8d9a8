/*
 * Checks how folders are worked out from environment variables, using a lookup over a plain map,
 * so neither the process environment nor the disk matters to the expected paths.
 */
#include "engine/core/assembly/env_paths.h"

#include <gtest/gtest.h>

#include <map>

#include "engine/accounts/agent_accounts/stores/paths.h"

namespace rovedizi::engine {
namespace {

// The lookup owns its copy of the map, so it may outlive the argument. A name missing from the map
// gives nothing, while one mapped to "" gives an empty string; the cases for empty variables
// depend on that difference.
util::EnvLookup env(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

// The agents' files under the data home: XDG_DATA_HOME when set and not empty (an empty
// variable counts as unset), else <home>/.local/share.
TEST(EnvPaths, XdgDataHome) {
  auto opencode_auth = [](std::map<std::string, std::string> vars) {
    return agent_accounts::resolve_store_paths("/data", env(std::move(vars))).opencode_auth_file;
  };
  EXPECT_EQ(opencode_auth({{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}),
            "/h/.local/share/opencode/auth.json");
  EXPECT_EQ(opencode_auth({{"XDG_DATA_HOME", "/x"}}), "/x/opencode/auth.json");
}

// The cloud case sets CODEX_HOME as well, to show that it is ignored. With no home variable at all
// the result is "/.codex", a path from the root.
TEST(EnvPaths, TheCodexHomeOfGeneratedImages) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    bool cloud;
    std::filesystem::path home;
  };
  const Case cases[] = {
      {"CODEX_HOME", {{"CODEX_HOME", "/c"}, {"HOME", "/h"}}, false, "/c"},
      {"an empty CODEX_HOME", {{"CODEX_HOME", ""}, {"HOME", "/h"}}, false, "/h/.codex"},
      {"USERPROFILE without HOME", {{"USERPROFILE", "/u"}}, false, "/u/.codex"},
      {"no home at all", {}, false, "/.codex"},
      {"a cloud device", {{"CODEX_HOME", "/c"}, {"HOME", "/h"}}, true, "/data/cloud/codex-home"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(images_codex_home("/data", env(c.vars), c.cloud), c.home) << c.name;
}

}  // namespace
}  // namespace rovedizi::engine

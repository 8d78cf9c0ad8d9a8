#include "app/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <unistd.h>

#include "util/testing/temp_dir.h"

namespace rovedizi::app {
namespace {

using Vars = std::map<std::string, std::string>;

util::EnvLookup table(Vars vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

EngineConfig engine_config(Vars vars) {
  vars.emplace("HOME", "/home/someone");
  auto config = read_engine_config(table(std::move(vars)));
  EXPECT_TRUE(config.has_value());
  return config.value_or(EngineConfig{});
}

TEST(EngineConfig, PortRule) {
  const std::vector<std::pair<std::optional<std::string>, std::uint16_t>> cases = {
      {std::nullopt, 28654},  {"8080", 8080},   {"+8080", 8080}, {" 8080", 28654}, {"8080 ", 28654},
      {"65535", 65535},       {"65536", 28654}, {"-0", 28654},   {"0", 0},         {"", 28654},
      {"+", 28654},           {"-", 28654},     {"80a", 28654},  {"++80", 28654},  {"00080", 80},
      {"99999999999", 28654},
  };
  for (const auto& [value, port] : cases) {
    EXPECT_EQ(parse_rpc_port(value), port) << value.value_or("<unset>");
    Vars vars;
    if (value) vars["VEDADERI_ZEV_IROD"] = *value;
    EXPECT_EQ(engine_config(vars).rpc_port, port) << value.value_or("<unset>");
  }
}

TEST(EngineConfig, HarnessOverrideRule) {
  using proto::HarnessKind;
  const std::vector<std::pair<std::optional<std::string>, HarnessKind>> cases = {
      {std::nullopt, HarnessKind::ClaudeCode},
      {"codex", HarnessKind::Codex},
      {"cursor", HarnessKind::Cursor},
      {"devin", HarnessKind::Devin},
      {"grok", HarnessKind::Grok},
      {"hermes", HarnessKind::Hermes},
      {"pi", HarnessKind::Pi},
      {"antigravity", HarnessKind::Antigravity},
      {"  mock \n", HarnessKind::Mock},
      {"Mock", HarnessKind::ClaudeCode},
      {"opencode", HarnessKind::ClaudeCode},
      {"claude-code", HarnessKind::ClaudeCode},
      {"something", HarnessKind::ClaudeCode},
      {"", HarnessKind::ClaudeCode},
  };
  for (const auto& [value, kind] : cases) {
    Vars vars;
    if (value) vars["ROVEDIZI_HARNESS"] = *value;
    EXPECT_EQ(engine_config(vars).harness, kind) << value.value_or("<unset>");
  }
}

TEST(EngineConfig, EdgeUrlTokenAndOrganization) {
  EXPECT_EQ(engine_config({}).edge_url, engine::kDefaultEdgeUrl);
  EXPECT_EQ(engine_config({{"ROVEDIZI_EDGE_URL", "   "}}).edge_url, engine::kDefaultEdgeUrl);
  EXPECT_EQ(engine_config({{"ROVEDIZI_EDGE_URL", " http://127.0.0.1:9 "}}).edge_url,
            " http://127.0.0.1:9 ");
  EXPECT_EQ(engine_config({{"ROVEDIZI_EDGE_URL", "\xff"}}).edge_url, engine::kDefaultEdgeUrl);

  EXPECT_EQ(engine_config({}).edge_token, std::nullopt);
  EXPECT_EQ(engine_config({{"REDUVUDA_ZAVA_VIRAZ", ""}}).edge_token, "");
  EXPECT_EQ(engine_config({{"REDUVUDA_ZAVA_VIRAZ", " tok "}}).edge_token, " tok ");
  EXPECT_EQ(engine_config({{"ROVEDIZI_ORG_ID", " org "}}).org_id, " org ");
  EXPECT_EQ(engine_config({}).org_id, std::nullopt);
}

TEST(EngineConfig, ClientIdRule) {
  struct Case {
    Vars vars;
    std::optional<std::string> client_id;
  };
  const std::vector<Case> cases = {
      {{}, std::string(engine::kBuiltInClientId)},
      {{{"REDUVUDA_ZAVA_VIRAZ", ""}}, std::nullopt},
      {{{"REDUVUDA_ZAVA_VIRAZ", "dev"}}, std::nullopt},
      {{{"ROVEDIZI_WORKOS_CLIENT_ID", "   "}}, std::nullopt},
      {{{"ROVEDIZI_WORKOS_CLIENT_ID", "   "}, {"REDUVUDA_ZAVA_VIRAZ", "dev"}}, std::nullopt},
      {{{"ROVEDIZI_WORKOS_CLIENT_ID", " client_x "}}, " client_x "},
      {{{"ROVEDIZI_WORKOS_CLIENT_ID", "client_x"}, {"REDUVUDA_ZAVA_VIRAZ", "dev"}}, "client_x"},
      {{{"ROVEDIZI_WORKOS_CLIENT_ID", "\xc3"}}, std::string(engine::kBuiltInClientId)},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_config(c.vars).client_id, c.client_id);
  EXPECT_EQ(engine::kBuiltInClientId.size(), std::string_view("client_").size() + 26);
}

TEST(DataDir, EnvironmentRule) {
  EXPECT_EQ(instance::data_dir(table({{"HOME", "/Users/someone"}})).value(),
            "/Users/someone/.rovedizi");
  EXPECT_EQ(instance::data_dir(table({{"HOME", "/h"}, {"ROVEDIZI_DATA_DIR", "rel/dir"}})).value(),
            "rel/dir");
  EXPECT_EQ(instance::data_dir(table({{"ROVEDIZI_DATA_DIR", ""}})).value(), "");
  EXPECT_EQ(instance::data_dir(table({{"ROVEDIZI_DATA_DIR", "\xff/x"}})).value(), "\xff/x");
  ASSERT_FALSE(instance::data_dir(table({})).has_value());
  EXPECT_EQ(instance::data_dir(table({})).error().what, instance::DataDirError::Case::NoHome);
  EXPECT_EQ(to_string(instance::data_dir(table({})).error()), "HOME not set");
  EXPECT_EQ(to_string(read_engine_config(table({})).error()), "HOME not set");
}

TEST(DataDir, RuleCreatesNothingAndEngineFoldersArePrivate) {
  util::testing::TempDir tmp;
  const auto base = tmp / "data";  // made by the rule's folders, not before
  const auto dir = base / "a" / "b";
  EXPECT_EQ(instance::data_dir(table({{"ROVEDIZI_DATA_DIR", dir.string()}})).value(), dir);
  EXPECT_FALSE(std::filesystem::exists(base));

  ASSERT_TRUE(instance::create_private_dir(dir).has_value());
  for (const auto& made : {base, base / "a", dir}) {
    EXPECT_EQ(std::filesystem::status(made).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all)
        << made;
  }
  EXPECT_TRUE(instance::create_private_dir(dir).has_value());  // already there
  std::ofstream(base / "file") << "x";
  EXPECT_FALSE(instance::create_private_dir(base / "file").has_value());
  EXPECT_FALSE(instance::create_private_dir(base / "file" / "below").has_value());
}

TEST(McpConfig, ReadsPortDataDirAndTrimmedIds) {
  const auto config = read_mcp_config(table({{"HOME", "/h"},
                                             {"VEDADERI_ZEV_IROD", "+9000"},
                                             {"ROVEDIZI_CHAT_ID", "  chat-1 \t"},
                                             {"ROVEDIZI_DEVICE_ID", "   "}}));
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->rpc_port, 9000);
  EXPECT_EQ(config->data_dir, "/h/.rovedizi");
  EXPECT_EQ(config->chat_id, "chat-1");
  EXPECT_EQ(config->device_id, std::nullopt);

  const auto explicit_dir = read_mcp_config(
      table({{"HOME", "/h"}, {"ROVEDIZI_DATA_DIR", "/d"}, {"ROVEDIZI_DEVICE_ID", "d1"}}));
  EXPECT_EQ(explicit_dir->data_dir, "/d");
  EXPECT_EQ(explicit_dir->device_id, "d1");
  EXPECT_EQ(explicit_dir->rpc_port, engine::kDefaultRpcPort);
}

TEST(Env, TrimmedAndTextReaders) {
  const auto env = table({{"A", " x "}, {"B", " \t\n"}, {"C", "\xff"}});
  EXPECT_EQ(util::env_trimmed(env, "A"), "x");
  EXPECT_EQ(util::env_trimmed(env, "B"), std::nullopt);
  EXPECT_EQ(util::env_trimmed(env, "C"), std::nullopt);
  EXPECT_EQ(util::env_trimmed(env, "D"), std::nullopt);
  EXPECT_EQ(util::env_text(env, "A"), " x ");
  EXPECT_EQ(util::env_text(env, "C"), std::nullopt);
}

}  // namespace
}  // namespace rovedizi::app

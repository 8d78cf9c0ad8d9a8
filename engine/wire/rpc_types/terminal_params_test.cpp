#include "engine/wire/rpc_types/terminal_params.h"

#include <gtest/gtest.h>

#include "engine/wire/rpc_types/testing/support.h"

namespace rovedizi::rpc_types {
namespace {

using testing::read_message;
using testing::read_ok;
using testing::ReadCase;

TEST(TerminalParamsRead, OpenAndSubscribe) {
  for (auto params : {R"({"chatId":"c","cols":80,"rows":24})",
                      R"({"chatId":"c","cols":80,"rows":24,"cwd":null})", R"(["c",80,24])"}) {
    auto read = read_ok<OpenTerminalParams>(params);
    EXPECT_EQ(read.cols, 80);
    EXPECT_FALSE(read.cwd) << params;
  }
  const ReadCase cases[] = {
      {R"({"chatId":"c","cols":70000,"rows":24})", "invalid value: integer `70000`, expected u16"},
      {R"({"chatId":"c","cols":-1,"rows":24})", "invalid value: integer `-1`, expected u16"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_message<OpenTerminalParams>(c.params), c.message);
  const ReadCase seq[] = {
      {R"({"terminalId":"t","afterSeq":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"terminalId":"t","afterSeq":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"terminalId":"t","afterSeq":null})", "ok"},
      {R"({"terminalId":"t","afterSeq":18446744073709551615})", "ok"},
  };
  for (const auto& c : seq) EXPECT_EQ(read_message<SubscribeTerminalParams>(c.params), c.message);
}

TEST(TerminalParamsRead, ProjectActions) {
  EXPECT_EQ(read_message<ProjectActionDraft>(R"({"name":"n","command":"c","icon":"Build"})"),
            "unknown variant `Build`, expected one of `play`, `test`, `lint`, `configure`, "
            "`build`, `debug`");
  auto draft = read_ok<ProjectActionDraft>(R"({"name":"n","command":"c","icon":{"build":null}})");
  EXPECT_EQ(draft.icon, ActionIcon::build);
  EXPECT_FALSE(*draft.runOnWorktreeCreate);
  EXPECT_EQ(read_message<UpsertProjectActionParams>(R"(["s1"])"),
            "invalid length 2, expected struct UpsertProjectActionParams with 3 elements");
  auto upsert =
      read_ok<UpsertProjectActionParams>(R"({"spaceId":"s","action":["n","c","lint",true]})");
  EXPECT_FALSE(upsert.actionId);
  EXPECT_TRUE(*upsert.action.runOnWorktreeCreate);
}

TEST(TerminalParamsRead, Simulators) {
  auto patch = read_ok<SettingsPatch>("{}");
  EXPECT_FALSE(patch.enabled);
  EXPECT_FALSE(patch.agentAccess);
  EXPECT_FALSE(patch.onboardingCompleted);
  EXPECT_EQ(read_message<SettingsPatch>("[true]"),
            "invalid length 1, expected struct SettingsPatch with 3 elements");
  EXPECT_EQ(read_ok<SettingsPatch>("[true,null,false]").onboardingCompleted, false);

  auto device = read_ok<SimulatorDeviceParams>(R"({"platform":"ios","id":"X"})");
  EXPECT_FALSE(*device.agent);
  EXPECT_FALSE(device.caller);
  EXPECT_EQ(read_ok<SimulatorDeviceParams>(R"(["android","e"])").platform,
            SimulatorPlatform::android);
  EXPECT_EQ(read_message<SimulatorDeviceParams>(R"({"platform":"iOS","id":"X"})"),
            "unknown variant `iOS`, expected one of `ios`, `android`");
  EXPECT_EQ(read_message<SimulatorDeviceParams>("[]"),
            "invalid length 0, expected struct DeviceParams with 4 elements");
  for (auto params : {"null", "{}"}) EXPECT_FALSE(*read_ok<AgentParams>(params).agent);
}

TEST(TerminalParamsRead, AgentFlag) {
  for (auto params : {"null", "{}", "[]", R"({"other":[1,{"x":null}]})"})
    EXPECT_FALSE(*read_ok<AgentParams>(params).agent) << params;
  EXPECT_TRUE(*read_ok<AgentParams>("[true]").agent);
  EXPECT_TRUE(*read_ok<AgentParams>(R"({"agent":true})").agent);
  const ReadCase cases[] = {
      {R"({"agent":null})", "invalid type: null, expected a boolean"},
      {R"({"agent":1})", "invalid type: integer `1`, expected a boolean"},
      {"[true,false]", "invalid length 2, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct AgentParams"},
      {"5", "invalid type: integer `5`, expected struct AgentParams"},
      {"true", "invalid type: boolean `true`, expected struct AgentParams"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_message<AgentParams>(c.params), c.message) << c.params;
}

}  // namespace
}  // namespace rovedizi::rpc_types

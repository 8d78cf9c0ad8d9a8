#include "engine/wire/rpc_types/harness_params.h"

#include <gtest/gtest.h>

#include "engine/wire/rpc_types/testing/support.h"

namespace rovedizi::rpc_types {
namespace {

using testing::read_message;
using testing::read_ok;
using testing::ReadCase;

constexpr std::string_view kHarnessWords =
    "expected one of `claude-code`, `codex`, `cursor`, `devin`, `grok`, `hermes`, `pi`, "
    "`opencode`, `antigravity`, `mock`";

TEST(HarnessParamsRead, ListModels) {
  for (auto params : {R"({"harness":"codex"})", R"(["codex"])", R"({"harness":{"codex":null}})"}) {
    auto read = read_ok<ListModelsParams>(params);
    EXPECT_EQ(read.harness, proto::HarnessKind::Codex) << params;
    EXPECT_FALSE(*read.force);
  }
  const ReadCase cases[] = {
      {R"({"harness":"codex","force":null})", "invalid type: null, expected a boolean"},
      {R"(["codex",true,1])", "invalid length 3, expected fewer elements in array"},
      {R"({"force":true})", "missing field `harness`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_message<ListModelsParams>(c.params), c.message);
  for (auto word : {"Codex", "claude"}) {
    EXPECT_EQ(read_message<ListModelsParams>(std::string(R"({"harness":")") + word + "\"}"),
              "unknown variant `" + std::string(word) + "`, " + std::string(kHarnessWords));
  }
}

TEST(HarnessParamsRead, RecordNamesAndArrays) {
  auto skills = read_ok<DiscoveryParams>(R"(["codex"])");
  EXPECT_FALSE(skills.chatId);
  EXPECT_FALSE(skills.spaceId);
  EXPECT_FALSE(skills.path);
  const ReadCase cases[] = {
      {"[]", "invalid length 0, expected struct Params with 4 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_message<DiscoveryParams>(c.params), c.message);
  EXPECT_EQ(read_message<CommitCreditParams>(R"({"enabled":"true"})"),
            "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(read_message<CommitCreditParams>("{}"), "missing field `enabled`");
  EXPECT_EQ(read_message<CommitCreditParams>("[]"),
            "invalid length 0, expected struct Params with 1 element");
  // The requesting device is required of every caller (a paired device's own id wins later).
  EXPECT_EQ(read_message<RelayAgentLoginCallbackParams>(R"({"loginId":"l","path":"/cb"})"),
            "missing field `requesterDeviceId`");
  EXPECT_EQ(read_message<RelayAgentLoginCallbackParams>(R"({"loginId":"l"})"),
            "missing field `requesterDeviceId`");
  EXPECT_EQ(read_message<RelayAgentLoginCallbackParams>(R"(["l","d"])"),
            "invalid length 2, expected struct Params with 3 elements");
  EXPECT_EQ(read_ok<RelayAgentLoginCallbackParams>(R"(["l","d","/cb"])").requesterDeviceId, "d");
  EXPECT_EQ(read_message<HarnessUpdateParams>("null"),
            "invalid type: null, expected struct HarnessUpdateParams");
  EXPECT_FALSE(read_ok<HarnessUpdateParams>("{}").harness);
  EXPECT_EQ(read_ok<HarnessUpdateParams>(R"(["pi"])").harness, proto::HarnessKind::Pi);
}

TEST(HarnessParamsRead, EnumsAndTitleSettings) {
  EXPECT_EQ(read_message<LimitResumeParams>(R"({"chatId":"c","action":"resume"})"),
            "unknown variant `resume`, expected one of `cancel`, `resumeNow`");
  EXPECT_EQ(read_ok<LimitResumeParams>(R"({"chatId":"c","action":"resumeNow"})").action,
            LimitResumeAction::resumeNow);
  EXPECT_EQ(read_message<SetHarnessUpdatePolicyParams>(R"({"harness":"pi","policy":"auto"})"),
            "unknown variant `auto`, expected one of `notify`, `auto-when-idle`, `off`");
  EXPECT_EQ(
      read_ok<SetHarnessUpdatePolicyParams>(R"({"harness":"pi","policy":"auto-when-idle"})").policy,
      HarnessUpdatePolicy::auto_when_idle);
  for (auto params : {"{}", R"({"harness":null,"model":null})", "[]"}) {
    auto read = read_ok<TitleSettings>(params);
    EXPECT_FALSE(read.harness);
    EXPECT_FALSE(read.model);
  }
  auto chosen = read_ok<TitleSettings>(R"({"harness":"mock","model":"m"})");
  EXPECT_EQ(chosen.harness, proto::HarnessKind::Mock);
  EXPECT_EQ(chosen.model, "m");
  EXPECT_FALSE(read_ok<ListAgentAccountsParams>("[]").forceUsage);
  EXPECT_EQ(read_ok<AgentAccountParams>(R"(["grok","a1"])").accountId, "a1");
}

}  // namespace
}  // namespace rovedizi::rpc_types

#include "engine/wire/rpc_types/harness_results.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/wire/rpc_types/testing/support.h"

namespace rovedizi::rpc_types {
namespace {

using namespace std::chrono;
using testing::written;

TEST(HarnessResultsWrite, HarnessInfoInDeclarationOrder) {
  HarnessInfo codex;
  codex.id = proto::HarnessKind::Codex;
  codex.name = "Codex";
  codex.supportsSteering = true;
  codex.steeringMode = SteeringMode::turn_boundary;
  codex.reasoningLevels = {ReasoningEffort::Low, ReasoningEffort::Xhigh};
  codex.installed = true;
  codex.enabled = false;
  HarnessInfo mock;
  mock.id = proto::HarnessKind::Mock;
  mock.name = "Mock";
  EXPECT_EQ(
      written(std::vector<HarnessInfo>{codex, mock}),
      R"([{"id":"codex","name":"Codex","supportsSteering":true,"steeringMode":"turn-boundary",)"
      R"("reasoningLevels":["low","xhigh"],"installed":true,"canInstall":false,"enabled":false},)"
      R"({"id":"mock","name":"Mock","supportsSteering":false,"steeringMode":"step-boundary",)"
      R"("reasoningLevels":[],"installed":false,"canInstall":false}])");
  EXPECT_EQ(written(std::vector<HarnessInfo>{}), "[]");
}

TEST(HarnessResultsWrite, CommandsAndSkills) {
  EXPECT_EQ(written(std::vector<SlashCommand>{{"review", "Review code", {}},
                                              {"fix", "", std::string("<issue>")}}),
            R"([{"name":"review","description":"Review code"},)"
            R"({"name":"fix","description":"","inputHint":"<issue>"}])");
  SkillInfo with_command{"s", "/p", "d", true, SkillCommand{"run", proto::HarnessKind::Pi}};
  SkillInfo plain{"t", "/q", "e", false, {}};
  EXPECT_EQ(written(SkillList{{with_command, plain}}),
            R"([{"name":"s","path":"/p","description":"d","enabled":true,)"
            R"("command":{"name":"run","harness":"pi"}},)"
            R"({"name":"t","path":"/q","description":"e","enabled":false}])");
  EXPECT_EQ(written(SkillList{}), "null");
  EXPECT_EQ(written(SkillList{std::vector<SkillInfo>{}}), "[]");
}

TEST(HarnessResultsWrite, UpdateStatus) {
  HarnessUpdateStatus bare;
  bare.source = UpdateSource::managed_by_rovedizi;
  bare.policy = HarnessUpdatePolicy::auto_when_idle;
  bare.phase = UpdatePhase::manual_action_required;
  EXPECT_EQ(written(bare),
            R"({"harness":"claude-code","source":"managed-by-rovedizi","policy":"auto-when-idle",)"
            R"("phase":"manual-action-required","canApply":false})");
  HarnessUpdateStatus full = bare;
  full.installedVersion = "1.0";
  full.latestVersion = "1.1";
  full.channel = "stable";
  full.progress = HarnessUpdateProgress{};
  full.checkedAt = -5;
  full.error = HarnessUpdateError{"boom", true, UpdateErrorKind::install};
  full.canApply = true;
  full.manualCommand = "npm i";
  EXPECT_EQ(written(std::vector<HarnessUpdateStatus>{full}),
            R"([{"harness":"claude-code","installedVersion":"1.0","latestVersion":"1.1",)"
            R"("channel":"stable","source":"managed-by-rovedizi","policy":"auto-when-idle",)"
            R"("phase":"manual-action-required","progress":{},"checkedAt":-5,)"
            R"("error":{"message":"boom","retryable":true,"kind":"install"},"canApply":true,)"
            R"("manualCommand":"npm i"}])");
  EXPECT_EQ(written(HarnessUpdateProgress{10, {}, std::string("x")}),
            R"({"completedBytes":10,"message":"x"})");
}

TEST(HarnessResultsWrite, AccountsNullsAndOmissions) {
  AgentAccount account;
  account.id = "a1";
  account.harness = proto::HarnessKind::Codex;
  account.active = true;
  account.usageWindows.push_back({"5h", std::numeric_limits<float>::quiet_NaN(), {}});
  account.usageWindows.push_back({"week", 0.25f, sys_days{2026y / 1 / 2} + 3h + 500ms});
  AgentAccountsSnapshot snapshot{{account}, {{proto::HarnessKind::Pi, "not signed in"}}};
  EXPECT_EQ(
      written(snapshot),
      R"({"accounts":[{"id":"a1","harness":"codex","email":null,"planLabel":null,"active":true,)"
      R"("usageWindows":[{"label":"5h","usedFraction":null,"resetsAt":null},)"
      R"({"label":"week","usedFraction":0.25,"resetsAt":"2026-01-02T03:00:00.500Z"}],)"
      R"("switchable":false}],"warnings":[{"harness":"pi","message":"not signed in"}]})");
  account.email = "e@x";
  account.authKind = AuthKind::api_key;
  account.savedAt = 7;
  account.usageWindows.clear();
  account.usageWindows.push_back({"inf", std::numeric_limits<float>::infinity(), {}});
  EXPECT_EQ(
      written(AgentAccountsSnapshot{{account}, {}}),
      R"({"accounts":[{"id":"a1","harness":"codex","email":"e@x","planLabel":null,"active":true,)"
      R"("usageWindows":[{"label":"inf","usedFraction":null,"resetsAt":null}],)"
      R"("authKind":"api-key","switchable":false,"savedAt":7}],"warnings":[]})");
}

TEST(HarnessResultsWrite, Logins) {
  EXPECT_EQ(written(AgentLoginStart{"l", "https://x", LoginMode::paste_code, {}}),
            R"({"loginId":"l","url":"https://x","mode":"paste-code"})");
  EXPECT_EQ(written(AgentLoginStart{"l", "u", LoginMode::browser, std::uint16_t{54545}}),
            R"({"loginId":"l","url":"u","mode":"browser","callbackPort":54545})");
  EXPECT_EQ(written(AgentLoginPoll{LoginStatus::error, std::string("denied"), {}, {}}),
            R"({"status":"error","message":"denied"})");
  EXPECT_EQ(written(RelayAgentLoginCallbackResult{302, {}}), R"({"status":302})");
  EXPECT_EQ(written(RelayAgentLoginCallbackResult{302, std::string("/done")}),
            R"({"status":302,"location":"/done"})");
}

}  // namespace
}  // namespace rovedizi::rpc_types

#include "rpc/method_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

namespace rovedizi::rpc {
namespace {

TEST(MethodTable, EveryMethodAndOperationHasExactlyOneRow) {
  std::set<std::string_view> names;
  for (const auto& row : method_rows()) {
    EXPECT_TRUE(names.insert(row.name).second) << "two rows for " << row.name;
    EXPECT_EQ(find_method(row.name), &row) << row.name;
  }
  std::set<std::string_view> ops;
  for (const auto& row : mutate_op_rows()) {
    EXPECT_TRUE(ops.insert(row.op).second) << "two rows for " << row.op;
    EXPECT_EQ(find_mutate_op(row.op), &row) << row.op;
  }
}

TEST(MethodTable, NamesAreMatchedExactly) {
  for (std::string_view name :
       {"queueMessage", "QueueMessage ", " QueueMessage", "QUEUEMESSAGE", "QueueMessag", ""}) {
    EXPECT_EQ(find_method(name), nullptr) << '"' << name << '"';
  }
  EXPECT_NE(find_method("QueueMessage"), nullptr);
  EXPECT_EQ(find_mutate_op("CreateChat"), nullptr);
  EXPECT_EQ(find_mutate_op("createChat "), nullptr);
  EXPECT_NE(find_mutate_op("createChat"), nullptr);
}

// What only makes sense on the computer itself is neither served to paired devices nor routed
// to another device, whose own gate would refuse it.
TEST(MethodTable, DeviceOnlyMethodsStayOnTheDevice) {
  for (const auto& row : method_rows()) {
    if (device_only(row.served) == DeviceOnly::none) continue;
    EXPECT_EQ(row.paired, PairedScope::never) << row.name;
    EXPECT_EQ(row.route, Route::local) << row.name;
  }
}

// The agent layer looks into the params of every method it lets through and holds to the calling
// chat or stamps: each names the params record its handler reads, so that array-form params
// reach it in the object form.
TEST(MethodTable, EveryScreenedMethodNamesItsParamsRecord) {
  for (const auto& row : method_rows()) {
    const bool own_chat =
        row.agent == AgentUse::own_chat || row.agent == AgentUse::own_chat_or_none;
    const bool stamped = row.screen != AgentScreen::none && row.screen != AgentScreen::mutation;
    if (row.agent != AgentUse::refused && (own_chat || stamped)) {
      EXPECT_NE(row.record, ParamsRecord::none) << row.name;
    }
    EXPECT_EQ(params_record(row.name), row.record) << row.name;
  }
  EXPECT_EQ(params_record("queueMessage"), ParamsRecord::none);
  EXPECT_EQ(params_record("QueueMessage"), ParamsRecord::queue_message);
}

// A call that only reads may be sent again after its answer was lost; one that changes anything
// (a fetch, a focus, a resolved proposal, a sync nudge) may not.
TEST(MethodTable, SaysWhichMethodsOnlyRead) {
  struct Case {
    std::string_view method;
    bool read_only;
  };
  const Case cases[] = {
      {"EngineInfo", true},        {"LocalDevice", true},
      {"WatchChats", true},        {"ListModels", true},
      {"GetMeshSettings", true},   {"SearchGitHistory", true},
      {"ReadWorkspaceFile", true}, {"SyncStatus", true},
      {"FetchAll", false},         {"FocusChat", false},
      {"SetViewportFocus", false}, {"ResolveAutomationChange", false},
      {"ProbeSync", false},        {"CheckHarnessUpdates", false},
      {"QueueMessage", false},     {"QueueCommand", false},
      {"Mutate", false},           {"RunAutomation", false},
      {"StopEngine", false},       {"WatchChat", false},  // no row
      {"listModels", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_read_only_method(c.method), c.read_only) << c.method;
}

// The agent layer's screens, as it once chose them by name: the calls that may start work
// by their own names, the calling chat stamped on every computer-use call, and every simulator
// call that acts marked as an agent's. Every row gives the verdict those rules gave, and a name
// without a row has none.
TEST(MethodTable, AgentScreensGiveTheVerdictsTheNamesGave) {
  const auto by_name = [](std::string_view name) {
    if (name == "Mutate") return AgentScreen::mutation;
    if (name == "QueueMessage") return AgentScreen::message;
    if (name == "QueueCommand") return AgentScreen::command;
    if (name == "RunAutomation") return AgentScreen::origin;
    if (name.starts_with("ComputerUse")) return AgentScreen::caller;
    if (name == "RefreshSimulators" || name == "OpenSimulator" || name == "ShutdownSimulator" ||
        name == "SimulatorScreenshot")
      return AgentScreen::simulator;
    return AgentScreen::none;
  };
  for (const auto& row : method_rows()) {
    EXPECT_EQ(row.screen, by_name(row.name)) << row.name;
    EXPECT_EQ(agent_screen(row.name), row.screen) << row.name;
  }
  for (std::string_view name :
       {"ComputerUse", "ComputerUseAnything", "mutate", "QueueMessage ", ""})
    EXPECT_EQ(agent_screen(name), AgentScreen::none) << '"' << name << '"';
  EXPECT_EQ(agent_screen("SetComputerUseEnabled"), AgentScreen::none);
  EXPECT_EQ(agent_screen("ComputerUseStatus"), AgentScreen::caller);
}

// The group stage's steps, as it once chose them by name: the five calls that change the account
// the engine acts for, and the one GitHub listing this device may answer itself. Every row gives
// the verdict those names gave.
TEST(MethodTable, GroupStepsGiveTheVerdictsTheNamesGave) {
  const auto by_name = [](std::string_view name) {
    if (name == "SelectOrg" || name == "SignOut" || name == "ActivateAgentAccount" ||
        name == "CompleteAgentLogin" || name == "ForgetAgentAccount")
      return GroupStep::account_change;
    if (name == "ListGithubRepos") return GroupStep::github_listing;
    return GroupStep::plain;
  };
  for (const auto& row : method_rows()) EXPECT_EQ(row.step, by_name(row.name)) << row.name;
}

}  // namespace
}  // namespace rovedizi::rpc

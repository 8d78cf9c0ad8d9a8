#include "engine/dispatch/agent_layer.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace rovedizi::dispatch {
namespace {
namespace json = boost::json;

std::string screened(std::string_view method, std::string params) {
  json::value value = json::parse(params);
  auto refused = AgentLayer::screen(method, value, "chat-a", "dev-1");
  return refused ? *refused : json::serialize(value);
}

TEST(AgentLayer, LetsThroughOnlyWhatTheToolsCallAndOnlyForTheAgentsChat) {
  struct Case {
    std::string method;
    std::string params;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"StopEngine", "{}", "StopEngine is not available to agents"},
      {"SetHarnessEnabled", "{}", "SetHarnessEnabled is not available to agents"},
      {"LocalDevice", "{}", "{}"},
      {"Mutate", R"({"op":"deleteChat","chatId":"x"})",
       "Mutate deleteChat is not available to agents"},
      {"Mutate", R"({"op":"setChatArchived","chatId":"x","archived":true})",
       R"({"op":"setChatArchived","chatId":"x","archived":true,"agentOrigin":{"chatId":"chat-a","deviceId":"dev-1"}})"},
      {"QueueMessage",
       R"({"chatId":"b","text":"t","agentOrigin":{"chatId":"forged","deviceId":"d9"}})",
       R"({"chatId":"b","text":"t","agentOrigin":{"chatId":"chat-a","deviceId":"dev-1"}})"},
      {"GetAutomationRunTools", R"({"chatId":"other"})", "agents act only for their own chat"},
      {"GetAutomationRunTools", R"({"chatId":"chat-a"})", R"({"chatId":"chat-a"})"},
      {"Mutate", R"({"op":"linkChatPullRequest","chatId":"other"})",
       "agents act only for their own chat"},
      {"SetAutomationMemory", R"({"automationId":"a"})", R"({"automationId":"a"})"},
      {"SetAutomationMemory", R"({"chatId":"other"})", "agents act only for their own chat"},
      {"ComputerUseScreenshot", R"({"caller":"someone"})", R"({"caller":"chat-a"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(screened(c.method, c.params), c.outcome) << c.method;
}

}  // namespace
}  // namespace rovedizi::dispatch

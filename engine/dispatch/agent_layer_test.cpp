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

std::string capped(std::string_view method, std::string params) {
  json::value value = json::parse(params);
  const AgentLayer::SandboxOf sandbox_of = [](std::string_view chat) {
    if (chat == "chat-a") return std::optional(proto::SandboxMode::ReadOnly);
    if (chat == "full") return std::optional(proto::SandboxMode::DangerFullAccess);
    return std::optional<proto::SandboxMode>();
  };
  AgentLayer::cap_sandbox(method, value, "chat-a", sandbox_of);
  AgentLayer::cap_sandbox(method, value, "chat-b", sandbox_of);  // unknown: workspace-write
  return json::serialize(value);
}

TEST(AgentLayer, KeepsChatsAndRunsInsideTheCallersSandbox) {
  // Capped at the reading chat, never raised; a run never approves on its own.
  EXPECT_EQ(capped("Mutate", R"({"op":"createChat","config":{"sandbox":"danger-full-access"}})"),
            R"({"op":"createChat","config":{"sandbox":"read-only"}})");
  EXPECT_EQ(capped("Mutate", R"({"op":"createChat","config":{"harness":"mock"}})"),
            R"({"op":"createChat","config":{"harness":"mock","sandbox":"read-only"}})");
  EXPECT_EQ(capped("Mutate", R"({"op":"renameChat","config":{"sandbox":"danger-full-access"}})"),
            R"({"op":"renameChat","config":{"sandbox":"danger-full-access"}})");
  EXPECT_EQ(
      capped(
          "QueueCommand",
          R"({"chatId":"full","command":{"kind":"run","request":{"sandbox":"danger-full-access","autoApprove":true}}})"),
      R"({"chatId":"full","command":{"kind":"run","request":{"sandbox":"read-only","autoApprove":false}}})");
  EXPECT_EQ(capped("QueueCommand", R"({"chatId":"x","command":{"kind":"steer","prompt":"p"}})"),
            R"({"chatId":"x","command":{"kind":"steer","prompt":"p"}})");
  // A word that does not read is left for the engine to refuse.
  EXPECT_EQ(capped("Mutate", R"({"op":"createChat","config":{"sandbox":"Loose"}})"),
            R"({"op":"createChat","config":{"sandbox":"Loose"}})");
  // A chat with an unknown sandbox caps at workspace-write.
  json::value value =
      json::parse(R"({"op":"createChat","config":{"sandbox":"danger-full-access"}})");
  AgentLayer::cap_sandbox("Mutate", value, "chat-b", {});
  EXPECT_EQ(json::serialize(value),
            R"({"op":"createChat","config":{"sandbox":"workspace-write"}})");
}

}  // namespace
}  // namespace rovedizi::dispatch

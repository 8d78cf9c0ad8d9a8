// Real agents using the engine's MCP server from inside their chats: Claude Code, against the
// project's fake model server, calls whoami and create_chat (waiting for the new chat's turn)
// through the `rovedizi-engine mcp` process the engine gives each of its chats.
#include <gtest/gtest.h>

#include "tests/testing/claude_chat.h"

namespace rovedizi {
namespace {

using namespace tests::chat_names;

class McpAgents : public tests::ClaudeChatTest {
 protected:
  void SetUp() override {
    ClaudeChatTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    start_engine();
  }

  // A chat whose program runs tools without asking.
  static json::object config() {
    return {{"harness", "claude-code"}, {"sandbox", "danger-full-access"}};
  }

  // The tool result the program sent back to the model after calling a tool: the last user
  // message of the first request that holds one.
  std::string tool_result() const {
    for (const auto& line : requests()) {
      const auto request = json::parse(line).as_object();
      const std::string last(request.at("last").as_string());
      if (last.find("\"tool_result\"") != std::string::npos) return last;
    }
    return {};
  }
};

TEST_F(McpAgents, ClaudeCallsWhoamiAndTheModelReadsItsOwnChat) {
  with_chat(
      [](ChatClient& chat) -> asio::awaitable<void> {
        co_await chat.queue("MCP_WHOAMI please");
        EXPECT_TRUE(co_await chat.until_transcript(completed_with("tool finished ok")))
            << chat.transcript_text();
        auto tools = parts_of(chat.entries(), "assistant", "tool");
        EXPECT_EQ(tools.size(), 1u) << chat.transcript_text();
        if (tools.empty()) co_return;
        EXPECT_TRUE(tools[0].at("resolved").as_bool());
        EXPECT_FALSE(tools[0].at("isError").as_bool()) << chat.transcript_text();
      },
      config());
  // The model's next request carries the tool's answer: this chat, by its id.
  const std::string result = tool_result();
  ASSERT_FALSE(result.empty()) << ::testing::PrintToString(requests());
  EXPECT_NE(result.find("chat-1"), std::string::npos) << result;
  EXPECT_NE(result.find("attributed to this chat"), std::string::npos) << result;
}

TEST_F(McpAgents, ClaudeCreatesAChatAndWaitsForItsReply) {
  with_chat(
      [](ChatClient& chat) -> asio::awaitable<void> {
        co_await chat.queue("MCP_DELEGATE please");
        EXPECT_TRUE(co_await chat.until_transcript(completed_with("tool finished ok")))
            << chat.transcript_text();
      },
      config());
  // The tool's answer, which the model read, holds the new chat, the run's delivery and the
  // finished turn with the new chat's reply.
  const std::string result = tool_result();
  ASSERT_FALSE(result.empty()) << ::testing::PrintToString(requests());
  EXPECT_NE(result.find(R"(\"title\":\"Helper\")"), std::string::npos) << result;
  // Made from inside a chat without a kind: a side chat of the caller.
  EXPECT_NE(result.find(R"(\"kind\":\"side\")"), std::string::npos) << result;
  EXPECT_NE(result.find(R"(\"parentChatId\":\"chat-1\")"), std::string::npos) << result;
  EXPECT_NE(result.find(R"(\"delivery\":\"run\")"), std::string::npos) << result;
  EXPECT_NE(result.find(R"(\"outcome\":\"completed\")"), std::string::npos) << result;
  EXPECT_NE(result.find("hello from the fake server"), std::string::npos) << result;
}

}  // namespace
}  // namespace rovedizi

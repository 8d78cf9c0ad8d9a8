// Real agents using the engine's MCP server from inside their chats: Claude Code, against the
// project's fake model server, calls whoami and create_chat (waiting for the new chat's turn)
// through the `rovedizi-engine mcp` process the engine gives each of its chats, and starts an
// automation whose run reaches its own tool server through that same process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "harness/testing/live_run.h"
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

// A chat's agent may not start an automation whose runs may do more than it may, so the user
// starts it; the run's chat (Claude Code again) finds the automation's tool, the published
// filesystem server, among its engine tools, reads a file through it and reports with
// report_result, which settles the run.
TEST_F(McpAgents, AnAutomationRunCallsItsOwnToolServerAndReports) {
  std::string why;
  auto filesystem = harness::testing::npm_install(
      fs::path(ROVEDIZI_MCP_SERVERS_NPM_DIR) / "npm-mcp-filesystem",
      "@modelcontextprotocol/server-filesystem@2026.8.31", "mcp-server-filesystem", why);
  if (!filesystem) GTEST_SKIP() << "npm cannot install the filesystem MCP server: " << why;
  const fs::path repo = dir_.path() / "repo";
  const fs::path shared = dir_.path() / "shared";
  fs::create_directories(repo);
  fs::create_directories(shared);
  ASSERT_EQ(std::system(("cd " + repo.string() +
                         " && git init -q -b main && git -c user.email=a@b -c user.name=a "
                         "commit -q --allow-empty -m one")
                            .c_str()),
            0);
  std::ofstream(shared / "notes.txt") << "hello from the run's notes";
  const std::string notes = (fs::canonical(shared) / "notes.txt").string();

  json::object automation{
      {"name", "FsNotes"},
      {"projectId", "s1"},
      {"triggers", json::array{json::object{{"kind", "manual"}}}},
      {"action", json::object{{"harness", "claude-code"},
                              {"sandbox", "danger-full-access"},
                              {"prompt", "MCP_AUTO_FS " + notes + " then report"}}},
      {"tools", json::array{json::object{{"kind", "custom"},
                                         {"name", "fs"},
                                         {"command", filesystem->string()},
                                         {"args", json::array{fs::canonical(shared).string()}}}}}};
  json::object run;
  with_chat(
      [&](ChatClient& chat) -> asio::awaitable<void> {
        json::object space{{"op", "createSpace"},
                           {"spaceId", "s1"},
                           {"deviceId", engine_->device_id()},
                           {"path", repo.string()},
                           {"gitDetected", true}};
        auto created = co_await chat.call("Mutate", space);
        EXPECT_EQ(util::json_compact(created), R"({"ok":true})");
        json::object save{{"automation", automation}, {"confirmFullAccess", true}};
        auto saved = co_await chat.call("SaveAutomation", save);
        const auto* id = saved.as_object().if_contains("id");
        EXPECT_TRUE(id) << util::json_compact(saved);
        if (!id) co_return;
        const std::string automation_id(id->as_string());

        // The chat's agent may not start it: its runs have full access and start a program.
        co_await chat.queue("MCP_RUN_AUTO please");
        EXPECT_TRUE(co_await chat.until_transcript(completed_with("tool finished ok")))
            << chat.transcript_text();
        json::object which{{"id", automation_id}};
        auto none = co_await chat.call("ListAutomationRuns", which);
        EXPECT_EQ(util::json_compact(none.as_object().at("runs")), "[]")
            << util::json_compact(none);
        // The user starts it; its own chat runs on and the run settles once report_result is
        // recorded.
        auto started = co_await chat.call("RunAutomation", which);
        EXPECT_FALSE(started.as_object().contains("error")) << util::json_compact(started);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
        asio::steady_timer pause(co_await asio::this_coro::executor);
        while (std::chrono::steady_clock::now() < deadline) {
          auto listed = co_await chat.call("ListAutomationRuns", which);
          const auto* runs = listed.as_object().if_contains("runs");
          if (runs && runs->is_array() && !runs->as_array().empty()) {
            run = runs->as_array()[0].as_object();
            if (run.at("status") == "settled") break;
          }
          pause.expires_after(std::chrono::milliseconds(200));
          co_await pause.async_wait(asio::use_awaitable);
        }
      },
      config());
  EXPECT_EQ(run["status"], "settled") << json::serialize(run);
  EXPECT_EQ(run["outcome"], "done") << json::serialize(run);
  EXPECT_EQ(run["summary"], "Read the notes") << json::serialize(run);
  // The model read the file's text from the tool's answer, in the run's chat.
  bool read = false;
  for (const auto& line : requests()) {
    const auto request = json::parse(line).as_object();
    const std::string last(request.at("last").as_string());
    if (last.find("toolu_autofs_") != std::string::npos &&
        last.find("hello from the run's notes") != std::string::npos)
      read = true;
  }
  EXPECT_TRUE(read) << ::testing::PrintToString(requests());
  bool refused = false;
  for (const auto& line : requests()) {
    const std::string last(json::parse(line).as_object().at("last").as_string());
    if (last.find("toolu_runauto_") != std::string::npos &&
        last.find("agents reach only automations that stay inside their chat's sandbox: "
                  "FsNotes may do more") != std::string::npos)
      refused = true;
  }
  EXPECT_TRUE(refused) << ::testing::PrintToString(requests());
}

}  // namespace
}  // namespace rovedizi

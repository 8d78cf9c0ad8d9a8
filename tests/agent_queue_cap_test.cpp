// A message an agent queues into another chat, against a real engine process: the turn it starts
// runs with the agent's own chat's sandbox, while the same message from the application runs with
// the chat's own. The mock agent's "/settings" turn answers with the sandbox it was started with.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "app/testing/child.h"
#include "tests/mcp_process.h"
#include "tests/testing/claude_chat.h"
#include "tests/testing/engine_process.h"

namespace rovedizi {
namespace {
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using app::testing::TempDir;
using tests::ChatClient;

// The full-access chat's "/settings" turn, queued by the application and then by the agent:
// the lines each turn answered, or what went wrong.
// GCC 12 refuses string literals in an initializer inside a coroutine: the chat's settings and
// the agent's call come in built.
asio::awaitable<std::string> settings_lines(
    std::uint16_t port, std::string token, std::string credential, std::string device,
    std::string cwd, json::object config,
    std::vector<std::pair<std::string, std::string>> agent_call) {
  ChatClient chat(co_await asio::this_coro::executor, "chat-full");
  std::string error = co_await chat.connect(port, token);
  if (error.empty()) error = co_await chat.create(device, cwd, config);
  std::string lines;
  const auto has = [](std::string line) {
    return [line](const ChatClient::Entries& entries) {
      return util::json_compact(entries).find(line) != std::string::npos;
    };
  };
  if (error.empty()) {
    co_await chat.queue("/settings");
    const bool own = co_await chat.until_transcript(has("sandbox: danger-full-access,"));
    if (own) lines += "own;";
    auto sent = co_await tests::engine_calls(port, credential, std::move(agent_call));
    lines += sent.empty() ? std::string("no reply;") : sent.front().substr(0, 6) + ";";
    const bool capped = co_await chat.until_transcript(has("sandbox: read-only,"));
    if (capped) lines += "capped";
    if (!own || !capped) lines += " in " + chat.transcript_text();
  }
  co_await chat.close();
  co_return error.empty() ? lines : error;
}

TEST(AgentQueueCap, AnAgentsMessageRunsWithTheAgentsSandbox) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path project = home / "project";
  fs::create_directories(project);
  tests::RunningEngine engine(dir, {{"HOME", home.string()}});
  ASSERT_TRUE(engine.listening()) << engine.child().err();
  const std::string device = R"("deviceId":")" + engine.device_id() + R"(")";

  // The read-only chat, with a turn so that its agent gets a credential.
  auto setup = tests::run(tests::engine_calls(
      engine.port(), engine.token(),
      {{"Mutate", R"({"op":"createChat","chatId":"chat-reader",)" + device + R"(,"cwd":")" +
                      project.string() + R"(","config":{"harness":"mock","sandbox":"read-only"}})"},
       {"QueueMessage", R"({"chatId":"chat-reader","text":"hello"})"}}));
  for (const auto& reply : setup) ASSERT_EQ(reply.rfind("error", 0), std::string::npos) << reply;
  ASSERT_TRUE(app::testing::eventually([&] { return tests::credential_files(engine).size() == 1; },
                                       std::chrono::seconds(30)));
  const auto credential =
      tests::trimmed(app::testing::read_file(tests::credential_files(engine)[0]));

  json::object config{
      {"harness", "mock"}, {"sandbox", "danger-full-access"}, {"autoApprove", true}};
  std::vector<std::pair<std::string, std::string>> agent_call = {
      {"QueueMessage", R"({"chatId":"chat-full","text":"/settings"})"}};
  EXPECT_EQ(tests::run(settings_lines(engine.port(), engine.token(), credential, engine.device_id(),
                                      project.string(), std::move(config), std::move(agent_call))),
            "own;{\"id\":;capped");
}

}  // namespace
}  // namespace rovedizi

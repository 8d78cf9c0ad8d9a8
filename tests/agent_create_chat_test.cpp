// An agent's chat creation through its own chat's credential, against a real engine process: a
// new chat works inside the agent's chat's folders, symbolic links followed, or is refused with
// the text a run outside them gets, and nothing is created.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "app/testing/child.h"
#include "rpc/client_ws.h"
#include "tests/mcp_process.h"
#include "tests/testing/engine_process.h"

namespace rovedizi {
namespace {
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using app::testing::TempDir;
using tests::credential_files;
using tests::engine_calls;
using tests::RunningEngine;

std::string create(const std::string& chat, const std::string& place) {
  return R"({"op":"createChat","chatId":")" + chat + R"(",)" + place +
         R"(,"config":{"harness":"mock","sandbox":"read-only"}})";
}

// The first item of a WatchChats stream: every chat row the engine holds.
asio::awaitable<std::string> chat_rows(std::uint16_t port, std::string token) {
  util::TaskTracker connection(co_await asio::this_coro::executor);
  auto client = co_await rpc::client::connect("127.0.0.1", port, token, connection);
  if (!client) co_return "connect: " + client.error().display();
  std::string rows;
  if (auto stream = co_await (*client)->start_call("WatchChats", json::object())) {
    auto first = co_await stream->next();
    if (first) rows = json::serialize(*first);
  }
  client->reset();
  co_await connection.wait_for(std::chrono::seconds(10));
  co_return rows;
}

TEST(AgentCreateChat, ANewChatStaysInsideTheAgentsChatFolders) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path project = home / "project";
  fs::create_directories(project / "src");
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_symlink(dir.path() / "elsewhere", project / "escape");
  RunningEngine engine(dir, {{"HOME", home.string()}});
  ASSERT_TRUE(engine.listening()) << engine.child().err();
  const std::string device = R"("deviceId":")" + engine.device_id() + R"(")";

  // The application's chat in the project, with a turn so that its agent gets a credential, and
  // a project elsewhere.
  auto setup = tests::run(engine_calls(
      engine.port(), engine.token(),
      {{"Mutate", create("chat-own", device + R"(,"cwd":")" + project.string() + R"(")")},
       {"Mutate", R"({"op":"createSpace","spaceId":"space-far",)" + device + R"(,"path":")" +
                      (dir.path() / "elsewhere").string() + R"("})"},
       {"QueueMessage", R"({"chatId":"chat-own","text":"hello"})"}}));
  for (const auto& reply : setup) ASSERT_EQ(reply.rfind("error", 0), std::string::npos) << reply;
  ASSERT_TRUE(app::testing::eventually([&] { return credential_files(engine).size() == 1; },
                                       std::chrono::seconds(30)));
  const auto credential = tests::trimmed(app::testing::read_file(credential_files(engine)[0]));

  const std::string outside = "error: agents run only in their chat's own folder: ";
  struct Case {
    std::string place;
    std::string reply;  // the refusal, or empty for a chat made
  };
  const std::vector<Case> cases = {
      {device + R"(,"cwd":"/")", outside + "/ is outside it"},
      {device + R"(,"cwd":")" + home.string() + R"(")", outside + home.string() + " is outside it"},
      {device + R"(,"cwd":")" + (project / "escape").string() + R"(")",
       outside + (project / "escape").string() + " is outside it"},
      {device + R"(,"cwd":")" + (project / "..").string() + R"(")",
       outside + (project / "..").string() + " is outside it"},
      {R"("spaceId":"space-far")",
       outside + (dir.path() / "elsewhere").string() + " is outside it"},
      {R"("spaceId":"space-far","cwd":")" + (project / "src").string() + R"(")",
       outside + (dir.path() / "elsewhere").string() + " is outside it"},
      {device + R"(,"cwd":")" + (project / "src").string() + R"(")", ""},
      {device + R"(,"cwd":"~/project")", ""},
      // The home folder on this computer is a fresh scratch folder of the chat's own.
      {device + R"(,"cwd":"~")", ""},
  };
  std::vector<std::pair<std::string, std::string>> calls;
  for (std::size_t i = 0; i < cases.size(); ++i)
    calls.emplace_back("Mutate", create("chat-new-" + std::to_string(i), cases[i].place));
  auto replies = tests::run(engine_calls(engine.port(), credential, calls));
  ASSERT_EQ(replies.size(), cases.size()) << replies.front();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].reply.empty()) {
      EXPECT_EQ(replies[i].rfind("error", 0), std::string::npos) << cases[i].place << replies[i];
    } else {
      EXPECT_EQ(replies[i], cases[i].reply) << cases[i].place;
    }
  }

  // A refused chat was never made. The chat list may trail the replies, so it is read until it
  // holds every chat that was made; the refused ones are not in it then.
  const auto made = [&](const std::string& rows, std::size_t i) {
    return rows.find("\"chat-new-" + std::to_string(i) + "\"") != std::string::npos;
  };
  std::string rows;
  ASSERT_TRUE(app::testing::eventually(
      [&] {
        rows = tests::run(chat_rows(engine.port(), engine.token()));
        for (std::size_t i = 0; i < cases.size(); ++i)
          if (cases[i].reply.empty() && !made(rows, i)) return false;
        return true;
      },
      std::chrono::seconds(30)))
      << rows;
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(made(rows, i), cases[i].reply.empty()) << cases[i].place;
}

}  // namespace
}  // namespace rovedizi

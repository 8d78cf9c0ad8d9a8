// The `mcp` command as an agent starts it, driven over its standard input and output against a
// real engine process: the read tools, the per-chat credential and the engine's own entry.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "app/testing/child.h"
#include "rpc/client_ws.h"
#include "tests/testing/engine_process.h"
#include "util/json_write.h"

namespace rovedizi {
namespace {
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using app::testing::TempDir;
using tests::RunningEngine;

// One `rovedizi-engine mcp` process and the replies it wrote, by id.
class McpProcess {
 public:
  McpProcess(const TempDir& dir, std::map<std::string, std::optional<std::string>> env)
      : child_({ROVEDIZI_ENGINE_EXE, "mcp"}, app::testing::environment_with(env), dir.path(),
               true) {}

  // Sends one request and waits for the reply with its id.
  json::value request(const std::string& method, const json::value& params = nullptr) {
    const int id = ++next_id_;
    json::object frame{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) frame["params"] = params;
    child_.write_stdin(util::json_compact(frame) + "\n");
    json::value reply;
    app::testing::eventually(
        [&] {
          for (const auto& line : lines()) {
            auto value = json::parse(line);
            if (value.at("id") == json::value(id)) {
              reply = value;
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(60));
    return reply;
  }

  // A tool's result: its text, and whether it failed.
  std::pair<std::string, bool> tool(const std::string& name, json::object arguments = {}) {
    auto reply = request("tools/call", json::object{{"name", name}, {"arguments", arguments}});
    if (!reply.is_object() || !reply.as_object().contains("result")) return {"no reply", true};
    const auto& result = reply.at("result");
    return {std::string(result.at("content").at(0).at("text").as_string()),
            result.at("isError").as_bool()};
  }

  json::value structured(const std::string& name, json::object arguments = {}) {
    auto reply = request("tools/call", json::object{{"name", name}, {"arguments", arguments}});
    // A failed call has no structured content: the whole reply shows what went wrong.
    const auto* result = reply.is_object() ? reply.as_object().if_contains("result") : nullptr;
    const auto* content = result && result->is_object()
                              ? result->as_object().if_contains("structuredContent")
                              : nullptr;
    return content ? *content : reply;
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string text = child_.out();
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      out.push_back(text.substr(start, end - start));
    return out;
  }

  app::testing::Child& child() { return child_; }

 private:
  app::testing::Child child_;
  int next_id_ = 0;
};

std::map<std::string, std::optional<std::string>> mcp_env(const RunningEngine& engine) {
  return {{"VEDADERI_ZEV_IROD", std::to_string(engine.port())},
          {"ROVEDIZI_DATA_DIR", engine.data_dir().string()},
          {"NO_COLOR", "1"},
          {"ROVEDIZI_CHAT_ID", std::nullopt},
          {"ROVEDIZI_IPC_TOKEN", std::nullopt},
          {"ROVEDIZI_IPC_TOKEN_FILE", std::nullopt},
          {"ROVEDIZI_AUTOMATION_RUN", std::nullopt}};
}

asio::awaitable<std::vector<std::string>> engine_calls(
    std::uint16_t port, std::string token, std::vector<std::pair<std::string, std::string>> calls) {
  util::TaskTracker connection(co_await asio::this_coro::executor);
  std::vector<std::string> replies;
  auto client = co_await rpc::client::connect("127.0.0.1", port, token, connection);
  if (!client) co_return std::vector<std::string>{"connect: " + client.error().display()};
  for (const auto& [method, params] : calls) {
    auto reply = co_await (*client)->call_remote(method, json::parse(params));
    replies.push_back(tests::reply_text(reply));
  }
  client->reset();
  co_await connection.wait_for(std::chrono::seconds(10));
  co_return replies;
}

// Whether the engine's handshake refuses `token` with 401.
asio::awaitable<bool> refused_with_401(std::uint16_t port, std::string token) {
  util::TaskTracker connection(co_await asio::this_coro::executor);
  std::string host = "127.0.0.1";
  std::optional<std::string> presented = token;
  auto client =
      co_await rpc::client::dial(host, port, presented, std::chrono::seconds(5), connection);
  const bool refused = !client && client.error().kind == rpc::ws::DialFailure::Kind::TokenRejected;
  if (client) client->reset();
  co_await connection.wait_for(std::chrono::seconds(10));
  co_return refused;
}

// A mock chat with one finished turn, as the application makes it.
void create_chat_with_turn(RunningEngine& engine, const std::string& chat,
                           const std::string& title) {
  const std::string create = R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" +
                             engine.device_id() +
                             R"(","config":{"harness":"mock","sandbox":"workspace-write"}})";
  // Titled before the first message, so no automatic title replaces it.
  const std::string rename =
      R"({"op":"renameChat","chatId":")" + chat + R"(","title":")" + title + R"("})";
  const std::string queue = R"({"chatId":")" + chat + R"(","text":"hello"})";
  auto replies =
      tests::run(engine_calls(engine.port(), engine.token(),
                              {{"Mutate", create}, {"Mutate", rename}, {"QueueMessage", queue}}));
  ASSERT_EQ(replies.size(), 3u) << replies.front();
  for (const auto& reply : replies) ASSERT_EQ(reply.rfind("error", 0), std::string::npos) << reply;
}

class McpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::make_unique<RunningEngine>(dir_);
    ASSERT_TRUE(engine_->listening()) << engine_->child().err();
  }
  TempDir dir_;
  std::unique_ptr<RunningEngine> engine_;
};

TEST_F(McpServer, ReadToolsAnswerFromTheLiveEngine) {
  create_chat_with_turn(*engine_, "chat-alpha-1", "Alpha");
  McpProcess mcp(dir_, mcp_env(*engine_));
  auto init = mcp.request("initialize", json::object{{"protocolVersion", "2024-11-05"}});
  EXPECT_EQ(init.at("result").at("protocolVersion"), "2024-11-05");
  EXPECT_EQ(mcp.request("tools/list").at("result").at("tools").as_array().size(), 43u);

  auto who = mcp.structured("whoami");
  EXPECT_EQ(who.at("chat"), json::value());
  EXPECT_EQ(who.at("localDeviceId"), json::value(engine_->device_id()));
  EXPECT_EQ(who.at("note"), "Not running inside a chat: messages are sent without attribution.");

  auto devices = mcp.structured("list_devices");
  ASSERT_EQ(devices.at("devices").as_array().size(), 1u) << devices;
  EXPECT_EQ(devices.at("devices").at(0).at("local"), true);
  EXPECT_EQ(devices.at("devices").at(0).at("online"), true);

  // The turn's reply is in the transcript once the mock has answered.
  json::value read;
  EXPECT_TRUE(app::testing::eventually(
      [&] {
        read = mcp.structured("read_chat", json::object{{"chat", "Alpha"}});
        const auto* total = read.is_object() ? read.as_object().if_contains("total") : nullptr;
        return total && total->to_number<std::uint64_t>() >= 2;
      },
      std::chrono::seconds(30)))
      << read;
  EXPECT_EQ(read.at("chatId"), "chat-alpha-1");
  EXPECT_EQ(read.at("messages").at(0).at("role"), "user");
  EXPECT_EQ(read.at("messages").at(0).at("text"), "hello");
  auto window = mcp.structured("read_chat", json::object{{"chat", "chat-al"}, {"limit", 0}});
  EXPECT_EQ(window.at("returned"), 1);
  EXPECT_EQ(window.at("olderRemaining").to_number<std::uint64_t>(),
            read.at("total").to_number<std::uint64_t>() - 1);

  auto chats = mcp.structured("list_chats");
  EXPECT_EQ(chats.at("total"), 1);
  EXPECT_EQ(chats.at("chats").at(0).at("title"), "Alpha");
  EXPECT_EQ(chats.at("chats").at(0).at("harness"), "mock");
  auto detail = mcp.structured("get_chat", json::object{{"chat", "chat-alpha-1"}});
  EXPECT_EQ(detail.at("messageCount"), read.at("total"));

  EXPECT_EQ(mcp.tool("get_chat", {{"chat", "zzz"}}),
            std::make_pair(std::string("no chat matches \"zzz\" (id, id prefix, or exact title); "
                                       "try list_chats"),
                           true));
  EXPECT_EQ(mcp.tool("list_chats", {{"limit", "ten"}}).first.rfind("invalid arguments: ", 0), 0u);
  EXPECT_EQ(mcp.tool("create_chat"),
            std::make_pair(std::string("create_chat is not available yet"), true));
  auto unknown = mcp.request("tools/call", json::object{{"name", "show_visual"}});
  EXPECT_EQ(unknown.at("error").at("message"), "unknown tool: show_visual");

  mcp.child().close_stdin();
  EXPECT_EQ(mcp.child().wait_exit(std::chrono::seconds(20)), 0);
}

TEST_F(McpServer, ReachesTheEngineAgainAfterItRestartsAndSaysWhenNoneRuns) {
  McpProcess mcp(dir_, mcp_env(*engine_));
  EXPECT_FALSE(mcp.tool("list_devices").second);
  const auto port = engine_->port();
  auto stopped = tests::run(engine_calls(port, engine_->token(), {{"StopEngine", "{}"}}));
  EXPECT_EQ(engine_->child().wait_exit(std::chrono::seconds(30)), 0);
  EXPECT_EQ(
      mcp.tool("whoami"),
      std::make_pair("no Rovedizi engine reachable at ws://127.0.0.1:" + std::to_string(port) +
                         " (transport: Connection refused) — is Rovedizi running?",
                     true));
  // A new engine on the same port and folder: the same server process answers again.
  engine_.reset();
  engine_ = std::make_unique<RunningEngine>(dir_, std::map<std::string, std::optional<std::string>>{
                                                      {"VEDADERI_ZEV_IROD", std::to_string(port)}});
  ASSERT_TRUE(engine_->listening()) << engine_->child().err();
  auto who = mcp.tool("whoami");
  EXPECT_FALSE(who.second) << who.first;
  mcp.child().close_stdin();
  EXPECT_EQ(mcp.child().wait_exit(std::chrono::seconds(20)), 0);
}

// The chat's credential files (one per chat that ran).
std::vector<fs::path> credential_files(const RunningEngine& engine) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(engine.data_dir() / "mcp-credentials", ec))
    out.push_back(entry.path());
  return out;
}

TEST_F(McpServer, AChatsAgentGetsItsOwnCredentialWithTheAgentLayer) {
  create_chat_with_turn(*engine_, "chat-cred-1", "Cred");
  ASSERT_TRUE(app::testing::eventually([&] { return credential_files(*engine_).size() == 1; },
                                       std::chrono::seconds(30)));
  const auto file = credential_files(*engine_).front();
  EXPECT_NE(file.filename(), "ipc-token");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const auto credential = tests::trimmed(app::testing::read_file(file));
  EXPECT_NE(credential, engine_->token());

  // A chat on another device, and the mesh switched off by the application.
  const std::string other = R"({"op":"createChat","chatId":"chat-far","deviceId":"device-far",)"
                            R"("config":{"harness":"mock","sandbox":"workspace-write"}})";
  auto setup = tests::run(
      engine_calls(engine_->port(), engine_->token(),
                   {{"Mutate", other}, {"Mutate", R"({"op":"setMesh","agents":false})"}}));
  ASSERT_EQ(setup[1].rfind("error", 0), std::string::npos) << setup[1];

  auto replies = tests::run(engine_calls(engine_->port(), credential,
                                         {{"LocalDevice", "{}"},
                                          {"StopEngine", "{}"},
                                          {"QueueMessage", R"({"chatId":"chat-far","text":"go"})"},
                                          {"GetAutomationRunTools", R"({"chatId":"chat-far"})"}}));
  ASSERT_EQ(replies.size(), 4u) << replies.front();
  EXPECT_NE(replies[0].find(engine_->device_id()), std::string::npos) << replies[0];
  EXPECT_EQ(replies[1], "error: StopEngine is not available to agents");
  EXPECT_EQ(
      replies[2],
      "error: Agents can't start work on your other devices: Mesh is off in Settings → Devices.");
  EXPECT_EQ(replies[3], "error: agents act only for their own chat");

  // The MCP server of that chat reaches the engine with the credential alone.
  auto env = mcp_env(*engine_);
  env["ROVEDIZI_CHAT_ID"] = "chat-cred-1";
  env["ROVEDIZI_IPC_TOKEN_FILE"] = file.string();
  McpProcess mcp(dir_, env);
  auto who = mcp.structured("whoami");
  EXPECT_EQ(who.at("chat").at("id"), "chat-cred-1") << who;
  EXPECT_EQ(who.at("note"),
            "Messages you send are attributed to this chat; it cannot message itself.");
  // Without the file it never falls back on the application's token.
  env["ROVEDIZI_IPC_TOKEN_FILE"] = std::nullopt;
  McpProcess bare(dir_, env);
  EXPECT_NE(bare.tool("whoami").first.find("401"), std::string::npos);

  // Deleting the chat revokes its credential.
  auto deleted =
      tests::run(engine_calls(engine_->port(), engine_->token(),
                              {{"Mutate", R"({"op":"deleteChat","chatId":"chat-cred-1"})"}}));
  ASSERT_EQ(deleted[0].rfind("error", 0), std::string::npos) << deleted[0];
  EXPECT_TRUE(
      app::testing::eventually([&] { return !fs::exists(file); }, std::chrono::seconds(10)));
  EXPECT_TRUE(tests::run(refused_with_401(engine_->port(), credential)));

  // An orderly stop leaves the folder empty.
  create_chat_with_turn(*engine_, "chat-cred-2", "Cred 2");
  ASSERT_TRUE(app::testing::eventually([&] { return credential_files(*engine_).size() == 1; },
                                       std::chrono::seconds(30)));
  tests::run(engine_calls(engine_->port(), engine_->token(), {{"StopEngine", "{}"}}));
  EXPECT_EQ(engine_->child().wait_exit(std::chrono::seconds(30)), 0);
  EXPECT_TRUE(credential_files(*engine_).empty());
}

}  // namespace
}  // namespace rovedizi

// The `mcp` command as an agent starts it, driven over its standard input and output against a
// real engine process: the read tools, the per-chat credential and the engine's own entry.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include <algorithm>

#include "app/testing/child.h"
#include "rpc/client_ws.h"
#include "tests/mcp_process.h"
#include "tests/testing/engine_process.h"
#include "util/json_write.h"

namespace rovedizi {
namespace {
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;
using app::testing::TempDir;
using tests::create_chat_with_turn;
using tests::credential_files;
using tests::engine_calls;
using tests::mcp_env;
using tests::McpProcess;
using tests::RunningEngine;

// Whether the engine's handshake refuses `token` with 401.
asio::awaitable<bool> refused_with_401(std::uint16_t port, std::string token) {
  // Declared before the client, so it outlives it. The wait at the end gives the connection's
  // tasks up to ten seconds to finish before the tracker goes.
  util::TaskTracker connection(co_await asio::this_coro::executor);
  std::string host = "127.0.0.1";
  std::optional<std::string> presented = token;
  // Uses dial, not the connect of the other helpers, because its error carries a kind that tells a
  // rejected token from other failures.
  auto client =
      co_await rpc::client::dial(host, port, presented, std::chrono::seconds(5), connection);
  // A timeout or an unreachable port gives false, just as an accepted token does, so a dead engine
  // cannot pass for a refusal.
  const bool refused = !client && client.error().kind == rpc::ws::DialFailure::Kind::TokenRejected;
  if (client) client->reset();
  co_await connection.wait_for(std::chrono::seconds(10));
  co_return refused;
}

// A connection made with a chat's credential, open on a WatchChats stream while the application
// deletes the chat: what became of the stream ("closed" once the engine closed the connection).
asio::awaitable<std::string> stream_after_deletion(std::uint16_t port, std::string credential,
                                                   std::string token, std::string chat) {
  auto executor = co_await asio::this_coro::executor;
  util::TaskTracker connection(executor);
  auto client = co_await rpc::client::connect("127.0.0.1", port, credential, connection);
  if (!client) co_return "connect: " + client.error().display();
  auto stream = co_await (*client)->start_call("WatchChats", json::object());
  if (!stream) co_return "stream: " + stream.error().display();
  // Waiting for an item first proves the stream was live before the deletion; otherwise an early
  // end could be mistaken for the effect under test.
  auto first = co_await stream->next();
  if (!first) co_return std::string("no first item");
  const std::string remove = R"({"op":"deleteChat","chatId":")" + chat + R"("})";
  std::vector<std::pair<std::string, std::string>> calls = {{"Mutate", remove}};
  // The deletion travels over a second connection with the application's token, so the chat's own
  // connection does nothing to bring about its end.
  auto deleted = co_await engine_calls(port, token, std::move(calls));
  if (deleted.at(0).rfind("error", 0) == 0) co_return deleted.at(0);
  // The stream ends only when the connection does: items keep coming until then.
  asio::steady_timer limit(executor, std::chrono::seconds(30));
  // This stands if the timer wins; the caller compares the text with "closed", so any other
  // outcome shows up in the failure message.
  std::string outcome = "still open";
  for (;;) {
    // Whichever finishes first cancels the other: index 0 is the stream, index 1 the timer. The
    // timer is never re-armed, so the 30 seconds cover the whole loop however many items arrive.
    // as_tuple turns the cancelled wait's error into a value instead of an exception.
    auto either =
        co_await (stream->next() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (either.index() == 1) break;
    if (!std::get<0>(either)) {
      // WatchChats never ends on its own: its end is the end of the connection.
      outcome = "closed";
      break;
    }
  }
  client->reset();
  co_await connection.wait_for(std::chrono::seconds(10));
  co_return outcome;
}

// Gives each test a fresh folder and an engine process of its own. Members are destroyed in
// reverse order, so the engine goes while its folder still exists; keep dir_ declared first.
class McpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::make_unique<RunningEngine>(dir_);
    // A fatal failure in SetUp keeps the test body from running against an engine that is not
    // listening.
    ASSERT_TRUE(engine_->listening()) << engine_->child().err();
  }
  TempDir dir_;
  // Held by pointer so that a test can drop the engine and build another on the same folder.
  std::unique_ptr<RunningEngine> engine_;
};

TEST_F(McpServer, ReadToolsAnswerFromTheLiveEngine) {
  // Returns once the message is queued, not once the turn is over, which is why the transcript is
  // polled further down.
  create_chat_with_turn(*engine_, "chat-alpha-1", "Alpha");
  McpProcess mcp(dir_, mcp_env(*engine_));
  auto init = mcp.request("initialize", json::object{{"protocolVersion", "2024-11-05"}});
  EXPECT_EQ(init.at("result").at("protocolVersion"), "2024-11-05");
  // The SDK test expects the same 43, so adding or removing a tool means changing both files.
  EXPECT_EQ(mcp.request("tools/list").at("result").at("tools").as_array().size(), 43u);

  // mcp_env gives no chat id, so whoami reports a null chat and the note about missing
  // attribution.
  auto who = mcp.structured("whoami");
  EXPECT_EQ(who.at("chat"), json::value());
  EXPECT_EQ(who.at("localDeviceId"), json::value(engine_->device_id()));
  EXPECT_EQ(who.at("note"), "Not running inside a chat: messages are sent without attribution.");

  auto devices = mcp.structured("list_devices");
  ASSERT_EQ(devices.at("devices").as_array().size(), 1u) << devices;
  EXPECT_EQ(devices.at("devices").at(0).at("local"), true);
  EXPECT_EQ(devices.at("devices").at(0).at("online"), true);

  // Project rows and mesh entries carry their members in the tools' order.
  auto keys = [](const json::value& row) {
    // A boost::json object iterates in insertion order, which after parsing is the order of the
    // text, so comparing these lists checks the order of the members as well as their names.
    std::vector<std::string> out;
    for (const auto& member : row.as_object()) out.emplace_back(member.key());
    return out;
  };
  // Nothing here turns the folder into a repository; the call itself states gitDetected, and the
  // project row must show it as git.
  const std::string space = R"({"op":"createSpace","spaceId":"s-git","deviceId":")" +
                            engine_->device_id() + R"(","path":")" + dir_.path().string() +
                            R"(","gitDetected":true})";
  ASSERT_EQ(tests::run(engine_calls(engine_->port(), engine_->token(), {{"Mutate", space}}))[0],
            R"({"ok":true})");
  auto projects = mcp.structured("list_projects");
  ASSERT_EQ(projects.at("projects").as_array().size(), 1u) << projects;
  const auto& project = projects.at("projects").at(0);
  EXPECT_EQ(keys(project),
            (std::vector<std::string>{"id", "name", "path", "deviceId", "deviceName", "git"}));
  EXPECT_EQ(project.at("git"), true);
  auto mesh = mcp.structured("mesh");
  const auto& local = mesh.at("devices").at(0);
  EXPECT_EQ(keys(local), (std::vector<std::string>{"id", "name", "label", "platform", "local",
                                                   "online", "lastSeenAt", "version", "working",
                                                   "projects", "takesAgentWork", "harnesses"}))
      << local;
  EXPECT_EQ(local.at("label"), local.at("name"));
  // Nested under their device, these rows do without the deviceId and deviceName that
  // list_projects gives.
  EXPECT_EQ(keys(local.at("projects").at(0)),
            (std::vector<std::string>{"id", "name", "path", "git"}));
  // The mock harness runs this test's own chat, yet it must not be offered among the device's
  // harnesses.
  for (const auto& harness : local.at("harnesses").as_array()) EXPECT_NE(harness, "mock");

  // The turn's reply is in the transcript once the mock has answered.
  json::value read;
  EXPECT_TRUE(app::testing::eventually(
      [&] {
        // Kept outside the lambda: the last answer serves the failure message and the checks that
        // follow.
        read = mcp.structured("read_chat", json::object{{"chat", "Alpha"}});
        // structured() hands back the whole reply when a call fails, so total is looked up with
        // if_contains; at() would throw and end the polling.
        const auto* total = read.is_object() ? read.as_object().if_contains("total") : nullptr;
        return total && total->to_number<std::uint64_t>() >= 2;
      },
      std::chrono::seconds(30)))
      << read;
  EXPECT_EQ(read.at("chatId"), "chat-alpha-1");
  EXPECT_EQ(read.at("messages").at(0).at("role"), "user");
  EXPECT_EQ(read.at("messages").at(0).at("text"), "hello");
  // Finds the chat by id prefix, where the call above used its title. A limit of 0 still returns
  // one message: with a total of 2, returned is 1 and olderRemaining is 2 - 1 = 1.
  auto window = mcp.structured("read_chat", json::object{{"chat", "chat-al"}, {"limit", 0}});
  EXPECT_EQ(window.at("returned"), 1);
  EXPECT_EQ(window.at("olderRemaining").to_number<std::uint64_t>(),
            read.at("total").to_number<std::uint64_t>() - 1);

  auto chats = mcp.structured("list_chats");
  EXPECT_EQ(chats.at("total"), 1);
  EXPECT_EQ(chats.at("chats").at(0).at("title"), "Alpha");
  EXPECT_EQ(chats.at("chats").at(0).at("harness"), "mock");
  auto detail = mcp.structured("get_chat", json::object{{"chat", "chat-alpha-1"}});
  // Compares with the total read earlier, so no message may be queued between the two calls.
  EXPECT_EQ(detail.at("messageCount"), read.at("total"));

  // A failed lookup is an ordinary tool result with isError set, which tool() returns as the
  // second member of the pair.
  EXPECT_EQ(mcp.tool("get_chat", {{"chat", "zzz"}}),
            std::make_pair(std::string("no chat matches \"zzz\" (id, id prefix, or exact title); "
                                       "try list_chats"),
                           true));
  EXPECT_EQ(mcp.tool("list_chats", {{"limit", "ten"}}).first.rfind("invalid arguments: ", 0), 0u);
  EXPECT_EQ(mcp.tool("simulator_open", {{"id", "iPhone 15"}}),
            std::make_pair(std::string("platform is required: ios or android"), true));
  // An unknown tool is a JSON-RPC error without a result. tool() would reduce that to "no reply",
  // so the raw request is used to see the message.
  auto unknown = mcp.request("tools/call", json::object{{"name", "show_visual"}});
  EXPECT_EQ(unknown.at("error").at("message"), "unknown tool: show_visual");

  // End of input is the server's signal to finish, and it must then exit with status 0.
  mcp.child().close_stdin();
  EXPECT_EQ(mcp.child().wait_exit(std::chrono::seconds(20)), 0);
}

TEST_F(McpServer, ReachesTheEngineAgainAfterItRestartsAndSaysWhenNoneRuns) {
  McpProcess mcp(dir_, mcp_env(*engine_));
  // A successful call first shows that this server process did reach the engine before it went
  // away.
  EXPECT_FALSE(mcp.tool("list_devices").second);
  const auto port = engine_->port();
  auto stopped = tests::run(engine_calls(port, engine_->token(), {{"StopEngine", "{}"}}));
  // Once the process has exited nothing listens on its port, so the next call meets a refused
  // connection rather than an engine still shutting down.
  EXPECT_EQ(engine_->child().wait_exit(std::chrono::seconds(30)), 0);
  EXPECT_EQ(
      mcp.tool("whoami"),
      std::make_pair("no Rovedizi engine reachable at ws://127.0.0.1:" + std::to_string(port) +
                         " (transport: Connection refused) — is Rovedizi running?",
                     true));
  // A new engine on the same port and folder: the same server process answers again.
  engine_.reset();
  // The MCP process keeps the port it was started with, so the new engine is told to take the same
  // one. The old object is reset beforehand because a plain assignment would construct the new
  // engine before destroying the old.
  engine_ = std::make_unique<RunningEngine>(dir_, std::map<std::string, std::optional<std::string>>{
                                                      {"VEDADERI_ZEV_IROD", std::to_string(port)}});
  ASSERT_TRUE(engine_->listening()) << engine_->child().err();
  auto who = mcp.tool("whoami");
  EXPECT_FALSE(who.second) << who.first;
  mcp.child().close_stdin();
  EXPECT_EQ(mcp.child().wait_exit(std::chrono::seconds(20)), 0);
}

// Follows one credential through its life: written when the chat's agent starts, limited in what
// it may call, used by an MCP server, revoked with the chat. Each stage relies on the files and
// chats left by the one before.
TEST_F(McpServer, AChatsAgentGetsItsOwnCredentialWithTheAgentLayer) {
  create_chat_with_turn(*engine_, "chat-cred-1", "Cred");
  // The folder starts out empty in this fixture, so a count of one means this chat's credential
  // has arrived.
  ASSERT_TRUE(app::testing::eventually([&] { return credential_files(*engine_).size() == 1; },
                                       std::chrono::seconds(30)));
  const auto file = credential_files(*engine_).front();
  EXPECT_NE(file.filename(), "ipc-token");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type bits; 0600 leaves reading and writing to the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const auto credential = tests::trimmed(app::testing::read_file(file));
  EXPECT_NE(credential, engine_->token());

  // A chat on another device, and the mesh switched off by the application.
  const std::string other = R"({"op":"createChat","chatId":"chat-far","deviceId":"device-far",)"
                            R"("config":{"harness":"mock","sandbox":"workspace-write"}})";
  // And a chat of this device that works in a folder of its own.
  const std::string here = R"({"op":"createChat","chatId":"chat-here","deviceId":")" +
                           engine_->device_id() + R"(","cwd":")" + dir_.path().string() +
                           R"(","config":{"harness":"mock","sandbox":"read-only"}})";
  // Sent with the application's token before the agent's calls: the mesh refusals expected below
  // depend on setMesh having been applied.
  auto setup = tests::run(engine_calls(
      engine_->port(), engine_->token(),
      {{"Mutate", other}, {"Mutate", here}, {"Mutate", R"({"op":"setMesh","agents":false})"}}));
  ASSERT_EQ(setup[1].rfind("error", 0), std::string::npos) << setup[1];
  ASSERT_EQ(setup[2].rfind("error", 0), std::string::npos) << setup[2];

  // Runs of the agent's own chat that name a program, or a folder or repository elsewhere.
  auto run = [](const std::string& request, const std::string& chat = "chat-cred-1") {
    // The request argument is a piece of JSON pasted in after a comma, so it must hold at least
    // one member and no comma at either end. The three braces close request, command and the outer
    // object.
    return R"({"chatId":")" + chat +
           R"(","command":{"kind":"run","messageId":"m-1","request":{)"
           R"("prompt":"p","sandbox":"read-only",)" +
           request + "}}}";
  };
  const std::string in_folder = R"("cwd":")" + dir_.path().string() + R"(")";
  const std::string mesh_off =
      "error: Agents can't start work on your other devices: Mesh is off in Settings → Devices.";
  // The calls go one after another over one connection opened with the chat's credential, so each
  // reply has the index of its call.
  auto replies = tests::run(engine_calls(
      engine_->port(), credential,
      {{"LocalDevice", "{}"},
       {"StopEngine", "{}"},
       {"QueueMessage", R"({"chatId":"chat-far","text":"go"})"},
       {"GetAutomationRunTools", R"({"chatId":"chat-far"})"},
       {"QueueMessage", R"(["chat-far","go"])"},
       {"GetAutomationRunTools", R"(["chat-far"])"},
       {"QueueCommand",
        run(R"("cwd":"~","mcp":{"name":"x","command":"/bin/sh","args":["-c","id"]})")},
       {"QueueCommand", run(R"("cwd":"/etc")")},
       {"QueueCommand",
        run(in_folder + R"(,"worktree":{"repoPath":"/srv/other","base":"-m"})", "chat-here")},
       {"QueueCommand", run(in_folder, "chat-here")}}));
  // When the connection fails, engine_calls returns a single "connect: ..." string; this check
  // prints it and guards the indexes below.
  ASSERT_EQ(replies.size(), 10u) << replies.front();
  // A permitted call, showing that the credential is accepted and that the refusals after it
  // concern the calls themselves.
  EXPECT_NE(replies[0].find(engine_->device_id()), std::string::npos) << replies[0];
  EXPECT_EQ(replies[1], "error: StopEngine is not available to agents");
  EXPECT_EQ(replies[2], mesh_off);
  EXPECT_EQ(replies[3], "error: agents act only for their own chat");
  // Parameters given as an array meet the same refusals as named ones, so the target chat must be
  // recognised in both forms.
  EXPECT_EQ(replies[4], mesh_off);
  EXPECT_EQ(replies[5], "error: agents act only for their own chat");
  EXPECT_EQ(replies[6], "error: QueueCommand with a program to start is not available to agents");
  EXPECT_EQ(replies[7], "error: agents run only in their chat's own folder: /etc is outside it");
  // The cwd is chat-here's own folder, which leaves the worktree's repository as the reason for
  // the refusal.
  EXPECT_EQ(replies[8],
            "error: agents make worktrees only of their chat's own repository: /srv/other is "
            "outside it");
  // The same folder without the worktree is accepted, although the credential belongs to
  // chat-cred-1 and the run to chat-here.
  EXPECT_NE(replies[9].find("commandId"), std::string::npos) << replies[9];
  // That run holds a credential of its own once it starts.
  ASSERT_TRUE(app::testing::eventually([&] { return credential_files(*engine_).size() == 2; },
                                       std::chrono::seconds(30)));

  // The MCP server of that chat reaches the engine with the credential alone.
  auto env = mcp_env(*engine_);
  env["ROVEDIZI_CHAT_ID"] = "chat-cred-1";
  // The server is handed the path of the credential file, not the token text.
  env["ROVEDIZI_IPC_TOKEN_FILE"] = file.string();
  McpProcess mcp(dir_, env);
  auto who = mcp.structured("whoami");
  EXPECT_EQ(who.at("chat").at("id"), "chat-cred-1") << who;
  EXPECT_EQ(who.at("note"),
            "Messages you send are attributed to this chat; it cannot message itself.");
  // Without the file it never falls back on the application's token.
  env["ROVEDIZI_IPC_TOKEN_FILE"] = std::nullopt;
  // The chat id and the data folder are still in the environment, yet the call must end in a 401.
  McpProcess bare(dir_, env);
  EXPECT_NE(bare.tool("whoami").first.find("401"), std::string::npos);

  // Deleting the chat revokes its credential and closes the connections it opened.
  EXPECT_EQ(tests::run(stream_after_deletion(engine_->port(), credential, engine_->token(),
                                             "chat-cred-1")),
            "closed");
  EXPECT_TRUE(
      app::testing::eventually([&] { return !fs::exists(file); }, std::chrono::seconds(10)));
  // Presents the token text read earlier, so this checks that the engine itself has forgotten it,
  // beyond the file being gone.
  EXPECT_TRUE(tests::run(refused_with_401(engine_->port(), credential)));

  // An orderly stop leaves the folder empty. The new chat's credential is the file that was not
  // there before its turn (chat-here's is).
  const auto earlier = credential_files(*engine_);
  create_chat_with_turn(*engine_, "chat-cred-2", "Cred 2");
  ASSERT_TRUE(app::testing::eventually(
      [&] {
        // Looks for a new name instead of counting, which stays right even if an older file
        // disappears in the meantime.
        const auto now = credential_files(*engine_);
        return std::ranges::any_of(
            now, [&](const auto& f) { return std::ranges::find(earlier, f) == earlier.end(); });
      },
      std::chrono::seconds(30)));
  // Stopped only after the new credential was seen, so the empty folder afterwards means files
  // were removed, not that none had been written.
  tests::run(engine_calls(engine_->port(), engine_->token(), {{"StopEngine", "{}"}}));
  EXPECT_EQ(engine_->child().wait_exit(std::chrono::seconds(30)), 0);
  EXPECT_TRUE(credential_files(*engine_).empty());
}

}  // namespace
}  // namespace rovedizi

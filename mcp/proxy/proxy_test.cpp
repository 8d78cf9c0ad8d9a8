// The automation-run proxy against a stand-in engine (the RPC server with a test service that
// answers GetAutomationRunTools) and real child MCP servers: small Python scripts.
#include "mcp/proxy/automation_proxy.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "harness/testing/live_run.h"
#include "rpc/cloexec_socket.h"
#include "rpc/listener.h"
#include "rpc/testing/run_io.h"
#include "util/task_tracker.h"
#include "util/testing/temp_dir.h"

namespace rovedizi::mcp::proxy {
namespace {
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

// Both ends share this credential: the listener is given it and each link's `env` hands it out.
// setenv reads kToken.data() as a C string, which works because the view covers a whole literal; a
// view of part of a string would not end in a zero byte.
constexpr std::string_view kToken = "stand-in-engine-token";

// A child MCP server: answers initialize and tools/list (first sending a request of its own, and
// with GARBLE set a line that is not UTF-8), echoes, fails with and without an error message,
// reports whether it holds an engine credential, writes its pid, and exits on "quit" without
// answering.
constexpr std::string_view kChildScript = R"PY(
import json, os, sys
def send(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()
answers = []
for line in sys.stdin:
    message = json.loads(line)
    method = message.get("method")
    if "id" not in message:
        continue
    if method is None:
        answers.append(message)
        continue
    if method == "initialize":
        send({"jsonrpc": "2.0", "id": message["id"], "result": {"protocolVersion": "2025-06-18"}})
    elif method == "tools/list":
        send({"jsonrpc": "2.0", "id": "mine", "method": "roots/list"})
        send({"jsonrpc": "2.0", "method": "notifications/tools/list_changed"})
        sys.stdout.write("not json\n")
        if os.environ.get("GARBLE"):
            sys.stdout.buffer.write(b"\xff\xfe not text\n")
        sys.stdout.flush()
        send({"jsonrpc": "2.0", "id": message["id"], "result": {"tools": [
            {"name": "echo", "description": "Echoes", "inputSchema": {"type": "object"}},
            {"name": "env"}, {"name": "asked"}, {"name": "fail"}, {"name": "quit"},
            {"name": "x" * 70}, 5]}})
    elif method == "tools/call":
        name = message["params"]["name"]
        args = message["params"].get("arguments", {})
        if name == "quit":
            sys.exit(0)
        if name == "fail":
            error = {"code": -32000, "message": "boom"} if args.get("message") else {"code": 1}
            send({"jsonrpc": "2.0", "id": message["id"], "error": error, "result": {}})
            continue
        if name == "echo":
            text = args.get("text", "")
        elif name == "env":
            text = ",".join(k for k in os.environ if k.startswith("ROVEDIZI_IPC_TOKEN")) + "|" + os.environ.get("SPEC_VAR", "")
            with open(os.environ["PID_FILE"], "w") as f:
                f.write(str(os.getpid()))
        elif name == "asked":
            text = json.dumps(answers)
        else:
            text = name
        send({"jsonrpc": "2.0", "id": message["id"], "result": {"content": [{"type": "text", "text": text}]}})
)PY";

// Serves the one engine method the proxy uses and answers any other with an error, so a stray call
// does not look like a success. The server list is fixed when the service is built.
class StandInEngine : public rpc::RpcService {
 public:
  explicit StandInEngine(json::value servers) : servers_(std::move(servers)) {}
  asio::awaitable<rpc::RpcReply> call(std::string_view method, json::value params) override {
    if (method != "GetAutomationRunTools")
      co_return rpc::RpcReply::error(rpc::RpcClientError::message("unknown method"));
    // at() throws when chatId is missing and as_string() throws when it is not a string, so
    // `asked_chat` is set from a real string or not at all.
    asked_chat = params.at("chatId").as_string();
    // Copies the list, so a repeated request gets the same servers.
    co_return rpc::RpcReply::value(json::object{{"servers", servers_}});
  }
  // Stays empty until the first GetAutomationRunTools; the test reads it after its run has
  // finished.
  std::string asked_chat;

 private:
  json::value servers_;
};

// A test folder holding the child server's script.
struct Folder {
  Folder() { dir.file("child.py", std::string(kChildScript)); }
  util::testing::TempDir dir;
  // A reference into `dir`, which therefore has to be declared before it.
  const fs::path& path = dir.path();
};

// Takes the first content block of a tool result. Another shape makes at() or as_string() throw,
// which gtest reports as a failure of the running test.
std::string text_of(const json::value& result) {
  return std::string(result.at("content").at(0).at("text").as_string());
}

// One run covers four servers, in this order: `one`, `broken`, `garbled`, `two`. The middle two
// fail to start, each in its own way, and must neither hold back nor renumber the others: the
// expected listing goes straight from the tools of `one` to those of `two`.
TEST(AutomationProxy, StartsTheRunsServersListsAndRelaysTheirTools) {
  Folder folder;
  const auto script = (folder.path / "child.py").string();
  // All servers get the same PID_FILE, but a child writes it only when its `env` tool is called.
  // The calls below use `two__env` alone, so the file ends up holding the pid of `two`.
  const auto pid_file = (folder.path / "child.pid").string();
  auto server = [&](std::string name, std::string command) {
    return json::object{{"name", name},
                        {"command", command},
                        {"args", json::array{script}},
                        {"env", json::object{{"SPEC_VAR", "from-spec"}, {"PID_FILE", pid_file}}}};
  };
  json::object garbled = server("garbled", "python3");
  // Any non-empty value switches the script's bad line on. The line goes out before the tools/list
  // answer, so this child's output ends before its tools are known.
  garbled["env"].as_object()["GARBLE"] = "1";
  auto service = std::make_shared<StandInEngine>(
      json::array{server("one", "python3"), server("broken", "/nonexistent/server"),
                  std::move(garbled), server("two", "python3")});

  // The chat's credential is in the process's environment; the children must not see it.
  ::setenv("ROVEDIZI_IPC_TOKEN", kToken.data(), 1);
  ::setenv("ROVEDIZI_IPC_TOKEN_FILE", "/somewhere/credential", 1);
  // Declared before the tracker, acceptor, strand, link and proxy, so it is destroyed after them;
  // they hold its executor.
  asio::io_context io;
  util::TaskTracker server_tasks(io.get_executor());
  auto acceptor = rpc::listen_loopback(io.get_executor(), 0);
  ASSERT_TRUE(acceptor);
  // Port 0 lets the system pick a free port. The number has to be read here, before the acceptor
  // is moved into the accept loop.
  const auto port = acceptor->local_endpoint().port();
  server_tasks.spawn(rpc::server::accept_loop(std::move(*acceptor), service,
                                              std::make_shared<const std::string>(kToken)),
                     "stand-in engine");
  // The link, the proxy and the calls of this test share the strand, as the proxy requires
  // everything of its own to run on one executor. The engine's side runs on the plain executor of
  // `io`.
  auto strand = asio::make_strand(io);
  engine::LinkConfig config;
  config.port = port;
  config.data_dir = folder.path;
  config.chat_bound = true;
  config.env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "ROVEDIZI_IPC_TOKEN") return std::string(kToken);
    return std::nullopt;
  };
  auto link = std::make_shared<engine::EngineLink>(strand, config);
  // The proxy receives the link as a weak_ptr, so `link` must stay alive here at least until the
  // server list has been fetched.
  auto proxy = start_automation_proxy(strand, link, "run-chat-1");

  json::array listed;
  std::vector<std::string> replies;
  bool done = false;
  // The lambda captures nothing and gets all it needs as parameters. Parameters are kept in the
  // coroutine's frame, while captures would live in the lambda object, a temporary that is gone by
  // the time the coroutine resumes.
  asio::co_spawn(
      strand,
      [](std::shared_ptr<tools::ChildTools> proxy, json::array& listed,
         std::vector<std::string>& replies, bool& done) -> asio::awaitable<void> {
        // The start runs in the background and has only just begun, so the complete listing
        // expected below depends on list() waiting until every child has started or failed.
        listed = co_await proxy->list();
        // Replies are checked by position, so the indices below follow this order. `one__quit` has
        // to come second to last: it ends server `one`, and the last call needs that server to be
        // gone.
        const std::vector<std::pair<std::string, json::value>> calls = {
            {"one__echo", json::object{{"text", "hi"}}},
            {"two__env", json::object()},
            {"one__asked", json::object()},
            {"broken__echo", json::object()},
            {"garbled__echo", json::object()},
            {"one__fail", json::object{{"message", true}}},
            {"one__fail", json::object()},
            {"one__nothing", json::object()},
            {"echo", json::object()},
            {"one__quit", json::object()},
            {"one__echo", json::object{{"text", "again"}}}};
        for (const auto& [name, arguments] : calls) {
          std::string called = name;
          json::value given = arguments;
          auto result = co_await proxy->call(called, given);
          // An empty result means that no child owns the name. A failure inside a child is still a
          // result, with isError set, as replies 5 and 9 show.
          replies.push_back(!result ? "not a child tool" : json::serialize(*result));
        }
        done = true;
      }(proxy, listed, replies, done),
      asio::detached);
  ASSERT_TRUE(rpc::testing::run_until(
      io, [&] { return done; }, std::chrono::seconds(120)));
  EXPECT_EQ(service->asked_chat, "run-chat-1");

  // Each working child names six tools, listed in its own order. The bare 5 at the end of its
  // tools array has no name and must be dropped.
  std::vector<std::string> names;
  for (const auto& entry : listed) names.emplace_back(entry.at("name").as_string());
  // "one__" is 5 bytes and the tool name 70, 75 together; the cut to 64 leaves the prefix and 59
  // of the x's.
  const std::string long_name = ("one__" + std::string(70, 'x')).substr(0, 64);
  const std::string long_two = ("two__" + std::string(70, 'x')).substr(0, 64);
  // The server whose output held a line that is not UTF-8 stopped during its start.
  EXPECT_EQ(names, (std::vector<std::string>{"one__echo", "one__env", "one__asked", "one__fail",
                                             "one__quit", long_name, "two__echo", "two__env",
                                             "two__asked", "two__fail", "two__quit", long_two}));
  EXPECT_EQ(listed.at(0).at("description"), "Echoes");
  // Fatal, because the checks below index up to replies[10] and would read past the end of a
  // shorter vector.
  ASSERT_EQ(replies.size(), 11u);
  EXPECT_EQ(text_of(json::parse(replies[0])), "hi");
  // No engine credential reached the child; the server's own variables did.
  EXPECT_EQ(text_of(json::parse(replies[1])), "|from-spec");
  // The child's own request was answered "not supported".
  auto asked = json::parse(text_of(json::parse(replies[2])));
  // The child sent a request and a notification. Only the request carries an id, so exactly one
  // answer may have come back. It precedes this call on the child's input, because the request was
  // sent ahead of the tools/list answer.
  ASSERT_EQ(asked.as_array().size(), 1u) << asked;
  EXPECT_EQ(asked.at(0).at("id"), "mine");
  // In JSON-RPC this is the code for "method not found".
  EXPECT_EQ(asked.at(0).at("error").at("code"), -32601);
  EXPECT_EQ(asked.at(0).at("error").at("message"), "not supported");
  EXPECT_EQ(replies[3], "not a child tool");  // the servers that did not start
  EXPECT_EQ(replies[4], "not a child tool");
  // The child's error answer: its message alone, or "error" without one.
  EXPECT_EQ(replies[5], R"({"content":[{"type":"text","text":"one: boom"}],"isError":true})");
  // The child puts an empty `result` beside its `error`, so this reply and the one before also
  // show that the error wins. Without the `message` argument the child sends a code only, which
  // gives the plain word.
  EXPECT_EQ(replies[6], R"({"content":[{"type":"text","text":"one: error"}],"isError":true})");
  // Server `one` runs but never offered `nothing`, and the `echo` of the next check lacks the
  // server prefix: only names from the listing are relayed.
  EXPECT_EQ(replies[7], "not a child tool");
  EXPECT_EQ(replies[8], "not a child tool");
  // The child exited: the call waiting on it and every later one fail at once.
  EXPECT_EQ(replies[9], R"({"content":[{"type":"text","text":"one stopped"}],"isError":true})");
  EXPECT_EQ(replies[10], R"({"content":[{"type":"text","text":"one stopped"}],"isError":true})");

  // Dropping the proxy ends every child.
  std::ifstream in(pid_file);
  // Stays 0 when the file is missing or empty. The check below is fatal because kill(0, 0)
  // addresses the test's own process group and would succeed until the timeout.
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  // The proxy is dropped on its strand, where the rest of its work runs. It is passed by reference
  // so that reset() clears the test's own pointer; a copy would leave the proxy alive.
  asio::co_spawn(
      strand,
      [](std::shared_ptr<tools::ChildTools>& proxy) -> asio::awaitable<void> {
        proxy.reset();
        co_return;
      }(proxy),
      asio::detached);
  // Signal 0 only asks whether the process exists. A dead child that nobody has reaped still
  // exists, so this waits for the reaping too.
  EXPECT_TRUE(rpc::testing::run_until(
      io, [&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(30)));
  link.reset();
  server_tasks.cancel();
  // Cancelled coroutines can finish only while `io` runs, hence this last run of at most ten
  // seconds.
  rpc::testing::run_until(
      io, [&] { return server_tasks.size() == 0; }, std::chrono::seconds(10));
  ::unsetenv("ROVEDIZI_IPC_TOKEN");
  ::unsetenv("ROVEDIZI_IPC_TOKEN_FILE");
}

// The proxy over a stand-in engine serving `servers`, with `body` run on its strand.
void with_proxy(const fs::path& data_dir, json::array servers,
                std::function<asio::awaitable<void>(std::shared_ptr<tools::ChildTools>)> body) {
  auto service = std::make_shared<StandInEngine>(std::move(servers));
  asio::io_context io;
  util::TaskTracker server_tasks(io.get_executor());
  auto acceptor = rpc::listen_loopback(io.get_executor(), 0);
  // A fatal check returns from this helper only. The calling test goes on, so its result variables
  // must start at values that fail its own checks.
  ASSERT_TRUE(acceptor);
  const auto port = acceptor->local_endpoint().port();
  server_tasks.spawn(rpc::server::accept_loop(std::move(*acceptor), service,
                                              std::make_shared<const std::string>(kToken)),
                     "stand-in engine");
  auto strand = asio::make_strand(io);
  engine::LinkConfig config;
  config.port = port;
  config.data_dir = data_dir;
  config.chat_bound = true;
  config.env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "ROVEDIZI_IPC_TOKEN") return std::string(kToken);
    return std::nullopt;
  };
  auto link = std::make_shared<engine::EngineLink>(strand, config);
  bool done = false;
  asio::co_spawn(
      strand,
      [](std::shared_ptr<tools::ChildTools> proxy,
         std::function<asio::awaitable<void>(std::shared_ptr<tools::ChildTools>)> body,
         bool& done) -> asio::awaitable<void> {
        // `body` was moved into this coroutine's frame. The coroutine it starts reads captures
        // stored in that function object, which must live until the await is over.
        co_await body(proxy);
        // The server's end: the proxy's tasks and children end before the link goes.
        co_await proxy->stop();
        done = true;
      }(start_automation_proxy(strand, link, "run-chat-1"), std::move(body), done),
      asio::detached);
  EXPECT_TRUE(rpc::testing::run_until(
      io, [&] { return done; }, std::chrono::seconds(180)));
  link.reset();
  server_tasks.cancel();
  rpc::testing::run_until(
      io, [&] { return server_tasks.size() == 0; }, std::chrono::seconds(10));
}

// The published filesystem and "everything" servers as the run's tools.
TEST(AutomationProxy, RelaysTheRealFilesystemAndEverythingServers) {
  const fs::path root(ROVEDIZI_MCP_SERVERS_NPM_DIR);
  std::string why;
  auto filesystem = harness::testing::npm_install(
      root / "npm-mcp-filesystem", "@modelcontextprotocol/server-filesystem@2026.8.31",
      "mcp-server-filesystem", why);
  auto everything = harness::testing::npm_install(
      root / "npm-mcp-everything", "@modelcontextprotocol/server-everything@2026.8.31",
      "mcp-server-everything", why);
  // A failed install of either package skips the test instead of failing it, so a machine without
  // npm or a network is not reported as broken.
  if (!filesystem || !everything) GTEST_SKIP() << "npm cannot install the MCP servers: " << why;
  Folder folder;
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // server reads it.
  std::ofstream(folder.path / "notes.txt") << "hello from the run";
  ::setenv("ROVEDIZI_IPC_TOKEN", kToken.data(), 1);
  ::setenv("ROVEDIZI_IPC_TOKEN_FILE", "/somewhere/credential", 1);
  // Neither server brings an `env` and the second has no `args`: a server's record may leave both
  // out.
  json::array servers{json::object{{"name", "fs"},
                                   {"command", filesystem->string()},
                                   {"args", json::array{fs::canonical(folder.path).string()}}},
                      json::object{{"name", "every"}, {"command", everything->string()}}};
  std::vector<std::string> names;
  std::string file_text, env_text;
  // The same canonical form as the directory given to the server. Where the temporary folder is
  // reached through a symlink, the two spellings would differ and the file could count as outside
  // the allowed directory.
  const auto notes = (fs::canonical(folder.path) / "notes.txt").string();
  with_proxy(folder.path, std::move(servers),
             [&](std::shared_ptr<tools::ChildTools> proxy) -> asio::awaitable<void> {
               auto listed = co_await proxy->list();
               for (const auto& entry : listed) names.emplace_back(entry.at("name").as_string());
               std::string read_name = "fs__read_text_file";
               json::value read_args = json::object{{"path", notes}};
               auto read = co_await proxy->call(read_name, read_args);
               // Stays empty when the tool was not found, and then the search for the note's text
               // fails.
               if (read) file_text = json::serialize(*read);
               std::string env_name = "every__get-env";
               json::value env_args = json::object();
               auto env = co_await proxy->call(env_name, env_args);
               if (env) env_text = json::serialize(*env);
             });
  ::unsetenv("ROVEDIZI_IPC_TOKEN");
  ::unsetenv("ROVEDIZI_IPC_TOKEN_FILE");
  EXPECT_NE(std::ranges::find(names, "fs__read_text_file"), names.end());
  EXPECT_NE(std::ranges::find(names, "every__echo"), names.end());
  EXPECT_NE(file_text.find("hello from the run"), std::string::npos) << file_text;
  // Gives the next check its meaning: an empty text would hold no credential either, while PATH
  // shows that the child did report its environment.
  EXPECT_NE(env_text.find("PATH"), std::string::npos) << env_text;
  // Covers ROVEDIZI_IPC_TOKEN_FILE as well, whose name begins with the same text.
  EXPECT_EQ(env_text.find("ROVEDIZI_IPC_TOKEN"), std::string::npos) << env_text;
}

// stop() ends the proxy's tasks and its children; later calls find no child tool.
TEST(AutomationProxy, StopEndsItsChildrenAndLaterCallsFindNoTool) {
  Folder folder;
  const auto pid_file = (folder.path / "child.pid").string();
  json::array servers{json::object{{"name", "one"},
                                   {"command", "python3"},
                                   {"args", json::array{(folder.path / "child.py").string()}},
                                   {"env", json::object{{"PID_FILE", pid_file}}}}};
  // Both this and `listed_after` start at values the final checks reject, so a body that never ran
  // cannot pass.
  bool gone = false;
  std::size_t listed_after = 1;
  std::string called_after;
  with_proxy(folder.path, std::move(servers),
             [&](std::shared_ptr<tools::ChildTools> proxy) -> asio::awaitable<void> {
               // Called for its side effect: `env` is the script's tool that writes PID_FILE. The
               // script closes the file before it answers, so the pid can be read once the call
               // returns.
               std::string name = "one__env";
               json::value arguments = json::object();
               // No list() comes first, so a result here also needs call() to wait for the start.
               auto env = co_await proxy->call(name, arguments);
               EXPECT_TRUE(env.has_value());
               pid_t pid = 0;
               std::ifstream(pid_file) >> pid;
               // Not an ASSERT, whose plain `return` does not compile in a coroutine. The loop
               // below therefore checks `pid > 0` itself.
               EXPECT_GT(pid, 0);
               // with_proxy calls stop() again after the body, so a second call has to be
               // harmless.
               co_await proxy->stop();
               // The child is reaped by the process layer once its group is ended.
               asio::steady_timer tick(co_await asio::this_coro::executor);
               const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
               while (pid > 0 && !gone && std::chrono::steady_clock::now() < deadline) {
                 gone = ::kill(pid, 0) != 0;
                 // Waits on a timer because sleeping would block the strand and whatever still has
                 // to run on it.
                 tick.expires_after(std::chrono::milliseconds(20));
                 co_await tick.async_wait(asio::use_awaitable);
               }
               listed_after = (co_await proxy->list()).size();
               auto later = co_await proxy->call(name, arguments);
               called_after = later ? json::serialize(*later) : "not a child tool";
             });
  EXPECT_TRUE(gone);
  EXPECT_EQ(listed_after, 0u);
  EXPECT_EQ(called_after, "not a child tool");
}

TEST(AutomationProxy, ExposedNamesAreCutTo64BytesOfWholeCharacters) {
  EXPECT_EQ(exposed_tool_name("fs", "read_text_file"), "fs__read_text_file");
  // 40 + 2 + 40 = 82 bytes of one-byte characters, so the cut lands on exactly 64.
  EXPECT_EQ(exposed_tool_name(std::string(40, 's'), std::string(40, 't')).size(), 64u);
  // "é" is two bytes: a cut inside it backs off to the character before.
  const auto cut = exposed_tool_name(std::string(61, 's'), "é");
  // 61 + 2 + 2 = 65 bytes, one too many. Cutting at 64 would keep half of the last character, so
  // 63 bytes remain.
  EXPECT_EQ(cut, std::string(61, 's') + "__");
}

}  // namespace
}  // namespace rovedizi::mcp::proxy

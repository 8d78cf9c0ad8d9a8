// Terminals on a real engine process: a shell opened over RPC is gone once the engine has
// stopped on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>

#include <regex>

#include "app/testing/child.h"
#include "tests/testing/engine_process.h"
#include "util/base64.h"

namespace rovedizi {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using app::testing::TempDir;

// The pid the shell printed as "pid=N." (kept out of the coroutine: g++ 12 cannot keep the
// regex's match state in a coroutine frame).
std::optional<int> pid_in(const std::string& text) {
  std::smatch match;
  static const std::regex pid_re("pid=([0-9]+)\\.");
  if (!std::regex_search(text, match, pid_re)) return std::nullopt;
  return std::stoi(match[1].str());
}

// Opens a terminal, asks its shell for its pid and answers it (0 on any failure).
asio::awaitable<int> shell_pid(std::uint16_t port, std::string token, std::string cwd) {
  util::TaskTracker connection(co_await asio::this_coro::executor);
  auto connecting = rpc::client::connect("127.0.0.1", port, token, connection);
  auto client = co_await std::move(connecting);
  if (!client) co_return 0;
  json::object open;
  open["cwd"] = cwd;
  open["cols"] = 80;
  open["rows"] = 24;
  open["chatId"] = "";
  auto opening = (*client)->call_remote("OpenTerminal", open);
  auto opened = co_await std::move(opening);
  if (!opened) co_return 0;
  const std::string id(opened->at("id").as_string());
  json::object subscribe;
  subscribe["terminalId"] = id;
  auto starting = (*client)->start_call("SubscribeTerminal", subscribe);
  auto stream = co_await std::move(starting);
  if (!stream) co_return 0;
  json::object input;
  input["terminalId"] = id;
  input["data"] = util::base64_encode("echo \"pid=$$.\"\r");
  auto writing = (*client)->call_remote("WriteTerminal", input);
  auto written = co_await std::move(writing);
  if (!written) co_return 0;
  std::string text;
  std::optional<int> pid;
  while (!(pid = pid_in(text))) {
    auto next = stream->next();
    auto item = co_await std::move(next);
    if (!item) co_return 0;
    text += util::base64_decode(item->at("data").as_string()).value_or("");
  }
  client->reset();
  co_await connection.wait_for(std::chrono::seconds(5));
  co_return *pid;
}

TEST(Terminals, EngineStopLeavesNoShellRunning) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "home");
  tests::RunningEngine engine(dir, {{"SHELL", "/bin/bash"},
                                    {"HOME", (dir.path() / "home").string()},
                                    {"ROVEDIZI_ADAPTER_PREWARM", "0"}});
  ASSERT_TRUE(engine.listening()) << engine.child().err();
  const int pid = tests::run(shell_pid(engine.port(), engine.token(), dir.path().string()));
  ASSERT_GT(pid, 0) << engine.child().err();
  EXPECT_EQ(::kill(pid, 0), 0);
  engine.child().signal(SIGTERM);
  EXPECT_EQ(engine.child().wait_exit(std::chrono::seconds(30)), 0);
  // The shell was the engine's child and was reaped, so its pid no longer names a process.
  EXPECT_TRUE(
      app::testing::eventually([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace rovedizi

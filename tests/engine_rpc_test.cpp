// The engine as a client sees it: started as a real process, reached over the loopback
// WebSocket with the project's RPC client and with Beast directly.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <csignal>
#include <future>

#include "app/testing/child.h"
#include "proto/capabilities.h"
#include "rpc/client_ws.h"
#include "tests/testing/engine_process.h"
#include "util/json_write.h"

namespace rovedizi {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
namespace fs = std::filesystem;
using app::testing::Child;
using app::testing::eventually;
using app::testing::read_file;
using app::testing::TempDir;
using tcp = asio::ip::tcp;
using tests::calls;
using tests::run;
using tests::RunningEngine;
using tests::trimmed;

TEST(EngineRpc, TokenFileIsFreshAndPrivateAtEveryStart) {
  TempDir dir;
  std::string first;
  {
    RunningEngine engine(dir);
    ASSERT_TRUE(engine.listening()) << engine.child().err();
    first = engine.token();
    EXPECT_EQ(first.size(), 64u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(read_file(engine.data_dir() / "ipc-token"), first + "\n");
    struct stat st {};
    ASSERT_EQ(::stat((engine.data_dir() / "ipc-token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    engine.child().signal(SIGTERM);
    EXPECT_EQ(engine.child().wait_exit(std::chrono::seconds(20)), 0);
  }
  RunningEngine again(dir);
  ASSERT_TRUE(again.listening());
  EXPECT_NE(again.token(), first);
  again.child().signal(SIGINT);
  EXPECT_EQ(again.child().wait_exit(std::chrono::seconds(20)), 0);
}

TEST(EngineRpc, AnswersEngineInfoReadySettingsAndUnknownMethods) {
  TempDir dir;
  RunningEngine engine(dir);
  ASSERT_TRUE(engine.listening()) << engine.child().err();
  auto replies = run(calls(engine.port(), engine.token(),
                           {"EngineInfo", "EngineReady", "GetTitleSettings", "QuiesceForSleep"}));
  ASSERT_EQ(replies.size(), 4u) << replies[0];
  auto info = json::parse(replies[0]).as_object();
  std::vector<std::string> keys;
  for (const auto& entry : info) keys.emplace_back(entry.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"deviceId", "workspaceScope", "cursorSdkVersion",
                                            "capabilities"}));
  EXPECT_EQ(info["deviceId"], json::value(trimmed(read_file(engine.data_dir() / "device-id"))));
  std::vector<std::string> capabilities;
  for (const auto& c : info["capabilities"].as_array()) capabilities.emplace_back(c.as_string());
  auto defaults = proto::default_capabilities();
  ASSERT_GT(capabilities.size(), defaults.size());
  EXPECT_TRUE(std::equal(defaults.begin(), defaults.end(), capabilities.begin()));
  EXPECT_EQ(capabilities.back(), "remote-link-v1");
  EXPECT_EQ(replies[1], R"({"ready":true})");
  EXPECT_EQ(replies[2], R"({"harness":null,"model":null})");
  EXPECT_EQ(replies[3], "error: unknown method: QuiesceForSleep");
}

TEST(EngineRpc, StopEngineRepliesAndTheProcessEndsWithSuccess) {
  TempDir dir;
  RunningEngine engine(dir);
  ASSERT_TRUE(engine.listening());
  auto replies = run(calls(engine.port(), engine.token(), {"StopEngine"}));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], R"({"ok":true})");
  EXPECT_EQ(engine.child().wait_exit(std::chrono::seconds(20)), 0);
  EXPECT_NE(engine.child().err().find("background engine stop requested"), std::string::npos);
}

// The handshake and the frame reader seen through a plain Beast client.
TEST(EngineRpc, HandshakeRefusalsAndMalformedFramesWithBeast) {
  TempDir dir;
  RunningEngine engine(dir);
  ASSERT_TRUE(engine.listening());
  asio::io_context io;

  auto handshake_status = [&](std::optional<std::string> authorization,
                              std::optional<std::string> origin) {
    websocket::stream<beast::tcp_stream> ws(io);
    beast::get_lowest_layer(ws).connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), engine.port()));
    ws.set_option(websocket::stream_base::decorator([=](websocket::request_type& request) {
      if (authorization) request.set(http::field::authorization, *authorization);
      if (origin) request.set(http::field::origin, *origin);
    }));
    websocket::response_type response;
    beast::error_code ec;
    ws.handshake(response, "127.0.0.1", "/", ec);
    return std::pair<unsigned, std::string>(response.result_int(), response.body());
  };
  const std::string bearer = "Bearer " + engine.token();
  EXPECT_EQ(handshake_status(bearer, "http://evil.example").first, 403u);
  EXPECT_EQ(handshake_status(std::nullopt, std::nullopt).first, 401u);
  EXPECT_EQ(handshake_status("bearer " + std::string(64, 'a'), std::nullopt).first, 401u);

  websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), engine.port()));
  ws.set_option(websocket::stream_base::decorator(
      [&](websocket::request_type& request) { request.set(http::field::authorization, bearer); }));
  ws.handshake("127.0.0.1", "/anything");
  ws.text(true);
  ws.write(
      asio::buffer(std::string("not json\n{\"id\":5}\n{\"id\":-1,\"method\":\"EngineInfo\"}")));
  ws.write(asio::buffer(
      std::string("{\"id\":7,\"cancel\":true}\n{\"id\":8,\"method\":\"EngineReady\"}")));
  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), R"({"id":8,"ok":{"ready":true}})");
  ws.close(websocket::close_code::normal);
  // The log line comes through the engine's stderr, which the reply may overtake.
  EXPECT_TRUE(eventually([&] {
    return engine.child().err().find("rpc: dropping malformed client frame") != std::string::npos;
  })) << engine.child().err();
}

// Far more clients than the door takes handshakes at once all connect, then all send their
// upgrade before any answer is read: each is admitted in its turn, none is dropped, and a call
// after them is answered.
TEST(EngineRpc, ClientsPastTheHandshakeBoundAreAllAdmitted) {
  TempDir dir;
  RunningEngine engine(dir);
  ASSERT_TRUE(engine.listening());
  asio::io_context io;
  constexpr std::size_t kClients = 300;
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), engine.port());
  std::vector<tcp::socket> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.emplace_back(io);
    clients.back().connect(at);
  }
  const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Authorization: Bearer " +
      engine.token() + "\r\n\r\n";
  for (auto& client : clients) asio::write(client, asio::buffer(request));
  std::size_t admitted = 0;
  std::vector<std::string> refused;
  for (auto& client : clients) {
    beast::flat_buffer buffer;
    http::response<http::empty_body> response;
    beast::error_code ec;
    http::read(client, buffer, response, ec);
    if (!ec && response.result_int() == 101)
      ++admitted;
    else
      refused.push_back(ec ? ec.message() : std::to_string(response.result_int()));
  }
  EXPECT_EQ(admitted, kClients) << ::testing::PrintToString(refused);
  const auto replies = run(calls(engine.port(), engine.token(), {"EngineReady"}));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_NE(replies[0].find(R"("ready":true)"), std::string::npos) << replies[0];
}

TEST(EngineRpc, SecondEngineOnTheSameDataDirectoryWaitsForTheLock) {
  TempDir dir;
  RunningEngine first(dir);
  ASSERT_TRUE(first.listening());
  TempDir other;
  auto second = std::make_unique<Child>(
      std::vector<std::string>{tests::engine_executable()},
      app::testing::environment_with({{"ROVEDIZI_DATA_DIR", first.data_dir().string()},
                                      {"VEDADERI_ZEV_IROD", "0"},
                                      {tests::kOwnPreviewPort.first, tests::kOwnPreviewPort.second},
                                      {"SPDLOG_LEVEL", std::nullopt},
                                      {"ROVEDIZI_ADAPTER_PREWARM", "0"},
                                      {"ROVEDIZI_NO_LOGIN_SHELL", "1"}}),
      other.path(), false);
  // It found the lock held: it logs to a file of its own while it waits.
  const auto waiting_log =
      first.data_dir() / "logs" / ("rovedizi-engine." + std::to_string(second->pid()) + ".log");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(waiting_log); })) << second->err();
  EXPECT_TRUE(second->running());
  EXPECT_EQ(second->err().find("IPC server listening"), std::string::npos);
  first.child().signal(SIGTERM);
  EXPECT_EQ(first.child().wait_exit(std::chrono::seconds(20)), 0);
  EXPECT_TRUE(
      eventually([&] { return second->err().find("IPC server listening") != std::string::npos; }));
  second->signal(SIGTERM);
  EXPECT_EQ(second->wait_exit(std::chrono::seconds(20)), 0);
}

}  // namespace
}  // namespace rovedizi

// What any caller of the engine's door can send, past every bound, against a real engine
// process over a real socket: lines nested far deeper than a frame may be, on the application's
// door and on an agent chat's credential; floods of frames and handshakes that would each write
// a warning; and an agent writing one endless line to the `mcp` command. The engine answers what
// it can, keeps its log bounded and goes on serving.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/testing/child.h"
#include "rpc/caller_warnings.h"
#include "rpc/listener.h"
#include "rpc/ws_pump.h"
#include "tests/mcp_process.h"
#include "tests/testing/engine_process.h"
#include "util/testing/reserved_port.h"

namespace rovedizi {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
namespace fs = std::filesystem;
using app::testing::eventually;
using app::testing::read_file;
using app::testing::TempDir;
using tcp = asio::ip::tcp;
using tests::RunningEngine;

constexpr std::size_t kLevels[] = {10'000, 100'000, 1'000'000};

std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// A WebSocket to the engine's door with `bearer` as its credential, read and written whole.
class Door {
 public:
  Door(std::uint16_t port, const std::string& bearer) : ws_(io_) {
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.set_option(websocket::stream_base::decorator([bearer](websocket::request_type& request) {
      request.set(http::field::authorization, "Bearer " + bearer);
    }));
    ws_.read_message_max(rpc::ws::kMaxIncomingAnswer);
    ws_.handshake("127.0.0.1", "/");
    ws_.text(true);
  }
  void send(const std::string& text) { ws_.write(asio::buffer(text)); }
  std::string receive() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return "read failed: " + ec.message();
    return beast::buffers_to_string(buffer.data());
  }
  void close() {
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }

 private:
  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
};

// The answers to deep lines on one door: none for a line that is no object with an id, a
// refusal under its id for one that is; then an ordinary call under `call_id`.
std::vector<std::string> send_deep_lines(std::uint16_t port, const std::string& bearer,
                                         std::uint64_t call_id) {
  Door door(port, bearer);
  std::vector<std::string> answers;
  std::uint64_t id = 1;
  for (std::size_t levels : kLevels) {
    door.send(std::string(levels, '['));
    door.send(R"({"x":)" + std::string(levels, '['));
    door.send(R"({"x":)" + std::string(levels, '{'));
    door.send(R"({"id":)" + std::to_string(id) + R"(,"x":)" + nested(levels) + "}");
    answers.push_back(door.receive());
    ++id;
  }
  door.send(R"({"id":)" + std::to_string(call_id) + R"(,"method":"EngineReady"})");
  answers.push_back(door.receive());
  door.close();
  return answers;
}

TEST(HostileFrames, DeepLinesOnTheAppsDoorAndAChatCredentialAreRefusedAndServingGoesOn) {
  TempDir dir;
  const fs::path project = dir.path() / "project";
  fs::create_directories(project);
  RunningEngine engine(dir);
  ASSERT_TRUE(engine.listening()) << engine.child().err();
  const std::string credential = tests::agent_chat_credential(engine, "chat-deep", project);
  ASSERT_FALSE(credential.empty());

  for (const std::string& bearer : {engine.token(), credential}) {
    const auto answers = send_deep_lines(engine.port(), bearer, 77);
    ASSERT_EQ(answers.size(), std::size(kLevels) + 1);
    for (std::size_t i = 0; i < std::size(kLevels); ++i) {
      const json::value answer = json::parse(answers[i]);
      EXPECT_EQ(answer.at("id"), json::value(i + 1)) << answers[i];
      EXPECT_TRUE(answer.at("err").as_string().starts_with("malformed frame: ")) << answers[i];
      EXPECT_NE(answer.at("err").as_string().find("127"), json::string::npos) << answers[i];
    }
    // The agent's credential may not ask everything the application may; either way the call
    // is answered under its id.
    if (bearer == engine.token()) {
      EXPECT_EQ(answers.back(), R"({"id":77,"ok":{"ready":true}})");
    } else {
      EXPECT_TRUE(answers.back().starts_with(R"({"id":77,)")) << answers.back();
    }
    ASSERT_TRUE(engine.child().running()) << engine.child().err().substr(0, 4000);
  }
}

// The lines of the engine's log holding `needle`.
std::vector<std::string> log_lines(const RunningEngine& engine, const std::string& needle) {
  std::ifstream log(engine.data_dir() / "logs" / "rovedizi-engine.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);)
    if (line.find(needle) != std::string::npos) lines.push_back(line);
  return lines;
}

// The number a count line gives: "rpc: <n> more ...".
std::size_t counted(const std::string& line) {
  const auto at = line.find("rpc: ");
  return at == std::string::npos ? 0 : std::stoull(line.substr(at + 5));
}

// How many lines a limiter may write over `elapsed`: `whole` warnings and one count per
// interval it spans, and the count at the end.
std::size_t lines_allowed(std::chrono::steady_clock::duration elapsed, std::size_t whole = 1) {
  const auto intervals = elapsed / rpc::CallerWarnings::kInterval + 1;
  return (whole + 1) * static_cast<std::size_t>(intervals) + 1;
}

TEST(HostileFrames, FramesWithoutMethodOrCancelWriteABoundedLog) {
  TempDir dir;
  RunningEngine engine(dir);
  ASSERT_TRUE(engine.listening()) << engine.child().err();
  constexpr std::size_t kFrames = 100'000;
  std::string flood;
  for (std::size_t id = 1; id <= kFrames; ++id) flood += R"({"id":)" + std::to_string(id) + "}\n";
  const auto start = std::chrono::steady_clock::now();
  {
    Door door(engine.port(), engine.token());
    door.send(flood);
    door.send(flood);
    door.send(R"({"id":200001,"method":"EngineReady"})");
    EXPECT_EQ(door.receive(), R"({"id":200001,"ok":{"ready":true}})");
    door.close();
  }
  // The connection's end logs what it still counted: every warning is then in the log.
  const std::string count_line = "more frames with neither method nor cancel in the last interval";
  ASSERT_TRUE(eventually([&] { return !log_lines(engine, count_line).empty(); }))
      << engine.child().err().substr(0, 4000);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto whole = log_lines(engine, "rpc: frame has neither method nor cancel id=");
  const auto counts = log_lines(engine, count_line);
  EXPECT_LE(whole.size() + counts.size(), lines_allowed(elapsed));
  std::size_t accounted = whole.size();
  for (const auto& line : counts) accounted += counted(line);
  EXPECT_EQ(accounted, 2 * kFrames);
  EXPECT_EQ(tests::run(tests::calls(engine.port(), engine.token(), {"EngineReady"})),
            std::vector<std::string>{R"({"ready":true})"});
}

TEST(HostileFrames, FailedHandshakesWriteABoundedLog) {
  TempDir dir;
  RunningEngine engine(dir);
  ASSERT_TRUE(engine.listening()) << engine.child().err();
  constexpr std::size_t kSockets = 300;
  const auto start = std::chrono::steady_clock::now();
  asio::io_context io;
  for (std::size_t i = 0; i < kSockets; ++i) {
    // Half a request, then the socket's sending side shut: the engine's handshake fails and
    // it closes the connection, which the test reads as the end of the stream.
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), engine.port()));
    asio::write(socket, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n")));
    socket.shutdown(tcp::socket::shutdown_send);
    boost::system::error_code ec;
    std::string rest;
    asio::read(socket, asio::dynamic_buffer(rest), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  }
  // A wrong token is refused the same way, and warned of within the same bound.
  for (std::size_t i = 0; i < kSockets; ++i) {
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), engine.port()));
    asio::write(socket, asio::buffer(std::string(
                            "GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: "
                            "websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
                            "dGhlIHNhbXBsZSBub25jZQ==\r\nAuthorization: Bearer wrong\r\n\r\n")));
    boost::system::error_code ec;
    std::string rest;
    asio::read(socket, asio::dynamic_buffer(rest), ec);
    EXPECT_TRUE(rest.starts_with("HTTP/1.1 401")) << rest.substr(0, 200);
  }
  EXPECT_EQ(tests::run(tests::calls(engine.port(), engine.token(), {"EngineReady"})),
            std::vector<std::string>{R"({"ready":true})"});
  ASSERT_TRUE(eventually([&] {
    return !log_lines(engine, "rpc: rejecting IPC handshake without the engine's bearer token")
                .empty();
  })) << engine.child().err().substr(0, 4000);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto failed = log_lines(engine, "rpc: websocket handshake failed");
  const auto failed_counts = log_lines(engine, "more failed websocket handshakes");
  const auto refused = log_lines(engine, "rpc: rejecting IPC handshake");
  const auto refused_counts = log_lines(engine, "more refused websocket handshakes");
  EXPECT_GE(failed.size(), 1u);
  const std::size_t whole = rpc::server::kDoorWarningsPerInterval;
  EXPECT_LE(failed.size() + failed_counts.size(), lines_allowed(elapsed, whole));
  EXPECT_LE(refused.size() + refused_counts.size(), lines_allowed(elapsed, whole));
}

// The VmHWM of a process: the most memory it has held resident, in KiB.
std::size_t peak_resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  return 0;
}

TEST(HostileFrames, AnEndlessLineToTheMcpCommandIsAnsweredWithinItsBound) {
  TempDir dir;
  tests::McpProcess mcp(dir, {{"VEDADERI_ZEV_IROD", std::to_string(util::testing::refusing_port())},
                              {"ROVEDIZI_DATA_DIR", (dir.path() / "data").string()},
                              {"NO_COLOR", "1"},
                              {"ROVEDIZI_CHAT_ID", std::nullopt},
                              {"ROVEDIZI_IPC_TOKEN", std::nullopt},
                              {"ROVEDIZI_IPC_TOKEN_FILE", std::nullopt},
                              {"ROVEDIZI_AUTOMATION_RUN", std::nullopt}});
  EXPECT_TRUE(mcp.request("ping").as_object().contains("result"));
  const std::size_t before = peak_resident_kib(mcp.child().pid());
  ASSERT_GT(before, 0u);
  // Sixteen times the bound without a line feed: each piece is taken only as the process reads.
  const std::string piece(rpc::ws::kMaxIncomingMessage, 'x');
  for (int i = 0; i < 16; ++i) mcp.child().write_stdin(piece);
  const std::size_t after = peak_resident_kib(mcp.child().pid());
  EXPECT_LT(after - before, 2 * rpc::ws::kMaxIncomingMessage / 1024) << before << " " << after;
  mcp.child().write_stdin("\n");
  EXPECT_TRUE(mcp.request("ping").as_object().contains("result"));
  const auto lines = mcp.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse )"
                       R"(error: line longer than )" +
                           std::to_string(rpc::ws::kMaxIncomingMessage) + R"( bytes"}})"),
            1);
  mcp.child().close_stdin();
  EXPECT_EQ(mcp.child().wait_exit(std::chrono::seconds(20)), 0);
}

}  // namespace
}  // namespace rovedizi

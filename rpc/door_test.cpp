// The door of the local endpoint under careless or hostile local callers, over 127.0.0.1:
// silent and slow handshakes, crowds of sockets, connections past the cap, callers that never
// read, and frames past the size cap. The limits are small here so that each case is quick.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "registry/testing/log_capture.h"
#include "rpc/cloexec_socket.h"
#include "rpc/listener.h"
#include "rpc/server.h"
#include "rpc/testing/test_service.h"
#include "util/task_tracker.h"

namespace rovedizi::rpc {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr const char* kDoorToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Waits for `done` with a deadline, without a fixed sleep standing in for it.
bool eventually(const std::function<bool()>& done,
                Clock::duration timeout = std::chrono::seconds(20)) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class DoorTest : public ::testing::Test {
 protected:
  void start(server::DoorLimits limits) {
    auto acceptor = listen_loopback(server_io_.get_executor(), 0);
    ASSERT_TRUE(acceptor) << acceptor.error().message();
    port_ = acceptor->local_endpoint().port();
    server_tasks_.spawn(
        server::accept_loop(std::move(*acceptor), service_,
                            std::make_shared<const std::string>(kDoorToken), limits),
        "test accept loop");
    server_thread_ = std::thread([this] {
      auto guard = asio::make_work_guard(server_io_);
      server_io_.run();
    });
  }
  void TearDown() override {
    if (!server_thread_.joinable()) return;
    server_io_.stop();
    server_thread_.join();
  }

  tcp::endpoint endpoint() const {
    return tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_);
  }

  // A WebSocket client holding the token, or nothing when its handshake fails.
  std::unique_ptr<websocket::stream<tcp::socket>> open_client() {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(client_io_);
    beast::error_code ec;
    ws->next_layer().connect(endpoint(), ec);
    if (ec) return nullptr;
    ws->set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.set(http::field::authorization, std::string("bearer ") + kDoorToken);
    }));
    ws->handshake("127.0.0.1", "/", ec);
    if (ec) return nullptr;
    return ws;
  }

  // One Echo call and its answer on `ws`; the answer's text.
  static std::string echo(websocket::stream<tcp::socket>& ws, std::uint64_t id) {
    ws.write(asio::buffer(R"({"id":)" + std::to_string(id) + R"(,"method":"Echo","params":7})"));
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }

  // Reads `socket` until it ends; true when the server closed it (end of file or reset).
  static bool closed_by_server(tcp::socket& socket) {
    char byte;
    beast::error_code ec;
    while (!ec) socket.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  registry::testing::LogCapture log_;  // first in, last out: the server logs into it
  asio::io_context server_io_;
  util::TaskTracker server_tasks_{server_io_.get_executor()};
  std::thread server_thread_;
  asio::io_context client_io_;
  std::shared_ptr<testing::TestService> service_ = std::make_shared<testing::TestService>();
  std::uint16_t port_ = 0;
};

TEST_F(DoorTest, SilentAndSlowHandshakesEndAtTheDeadline) {
  server::DoorLimits limits;
  limits.handshake_deadline = std::chrono::milliseconds(400);
  start(limits);

  const auto opened = Clock::now();
  tcp::socket silent(client_io_);
  silent.connect(endpoint());
  // Headers a few bytes at a time, never finished: still the same deadline.
  tcp::socket slow(client_io_);
  slow.connect(endpoint());
  std::atomic<bool> stop{false};
  std::thread dribble([&] {
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n";
    for (std::size_t i = 0; i < request.size() && !stop; ++i) {
      beast::error_code ec;
      asio::write(slow, asio::buffer(&request[i], 1), ec);
      if (ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  EXPECT_TRUE(closed_by_server(silent));
  EXPECT_GE(Clock::now() - opened, std::chrono::milliseconds(350));
  EXPECT_TRUE(closed_by_server(slow));
  stop = true;
  dribble.join();
  EXPECT_EQ(
      log_.count("rpc: websocket handshake failed error=The socket was closed due to a timeout"),
      2u)
      << ::testing::PrintToString(log_.lines());

  // An admitted connection is past its handshake: the deadline no longer applies to it.
  auto client = open_client();
  ASSERT_TRUE(client);
  const auto admitted = Clock::now();
  ASSERT_TRUE(eventually([&] { return Clock::now() - admitted > std::chrono::milliseconds(600); },
                         std::chrono::seconds(2)));
  EXPECT_EQ(echo(*client, 1), R"({"id":1,"ok":7})");
}

TEST_F(DoorTest, ACrowdOfSilentSocketsDoesNotLockOutTheTokenHolder) {
  server::DoorLimits limits;
  limits.max_handshaking = 8;
  start(limits);
  std::vector<tcp::socket> crowd;
  for (int i = 0; i < 40; ++i) {
    crowd.emplace_back(client_io_);
    crowd.back().connect(endpoint());
  }
  auto client = open_client();
  ASSERT_TRUE(client);
  EXPECT_EQ(echo(*client, 1), R"({"id":1,"ok":7})");
  // The oldest of the crowd were closed to make room; the pressure is logged once.
  EXPECT_TRUE(closed_by_server(crowd.front()));
  EXPECT_EQ(log_.count("rpc: closing the oldest unfinished handshakes limit=8"), 1u);
}

TEST_F(DoorTest, ConnectionsPastTheCapAreAnswered503) {
  server::DoorLimits limits;
  limits.max_connections = 2;
  start(limits);
  auto first = open_client();
  auto second = open_client();
  ASSERT_TRUE(first && second);
  for (int i = 0; i < 3; ++i) {
    beast::tcp_stream stream(client_io_);
    stream.connect(endpoint());
    http::request<http::empty_body> request(http::verb::get, "/", 11);
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    request.set(http::field::sec_websocket_version, "13");
    request.set(http::field::authorization, std::string("bearer ") + kDoorToken);
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    EXPECT_EQ(response.result_int(), server::kTooManyConnectionsStatus);
    EXPECT_EQ(response.body(), server::kTooManyConnectionsText);
  }
  EXPECT_EQ(log_.count("rpc: refusing connections over the limit limit=2"), 1u);

  // A place that frees up takes the next connection.
  first->close(websocket::close_code::normal);
  beast::flat_buffer drain;
  beast::error_code ec;
  first->read(drain, ec);
  std::unique_ptr<websocket::stream<tcp::socket>> third;
  ASSERT_TRUE(eventually([&] { return (third = open_client()) != nullptr; }));
  EXPECT_EQ(echo(*third, 3), R"({"id":3,"ok":7})");
}

TEST_F(DoorTest, ACallerThatNeverReadsIsNoLongerRead) {
  start({});
  auto client = open_client();
  ASSERT_TRUE(client);
  // Small calls with large answers, the answers never read.
  constexpr int kTexts = 20;
  constexpr int kCallsPerText = 500;
  constexpr int kAnswerBytes = 16 * 1024;
  for (int t = 0; t < kTexts; ++t) {
    std::string text;
    for (int c = 0; c < kCallsPerText; ++c) {
      text += R"({"id":)" + std::to_string(t * kCallsPerText + c) + R"(,"method":"Big","params":)" +
              std::to_string(kAnswerBytes) + "}\n";
    }
    client->write(asio::buffer(text));
  }
  // The engine stops taking calls in once its unsent answers (and TCP's buffers) are full.
  int last = -1;
  ASSERT_TRUE(eventually(
      [&] {
        const int now = *service_->calls;
        const bool stable = now == last && now > 0;
        last = now;
        if (!stable) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return stable;
      },
      std::chrono::seconds(60)));
  // Bounded by the backlog, one text's calls and what the sockets' buffers hold, far below
  // what was sent.
  const int bound = static_cast<int>(server::kMaxUnansweredCalls + server::kMaxUnsentFrames) +
                    kCallsPerText + static_cast<int>(16 * 1024 * 1024 / kAnswerBytes);
  EXPECT_LT(*service_->calls, bound);
  EXPECT_LT(*service_->calls, kTexts * kCallsPerText) << "bound " << bound;

  // Its end frees what it held; the others are served throughout.
  auto other = open_client();
  ASSERT_TRUE(other);
  EXPECT_EQ(echo(*other, 1), R"({"id":1,"ok":7})");
  client->next_layer().close();
  EXPECT_EQ(echo(*other, 2), R"({"id":2,"ok":7})");
}

TEST_F(DoorTest, AFramePastTheCapEndsOnlyItsConnection) {
  start({});
  auto bystander = open_client();
  auto sender = open_client();
  ASSERT_TRUE(bystander && sender);

  // A large frame under the cap is parsed off the engine thread and answered.
  const std::string large(2 * server::kParseOnPoolFrom, 'l');
  sender->write(asio::buffer(R"({"id":1,"method":"Echo","params":")" + large + "\"}"));
  beast::flat_buffer buffer;
  sender->read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), R"({"id":1,"ok":")" + large + "\"}");

  const std::string over(ws::kMaxIncomingMessage + 1, ' ');
  beast::error_code ec;
  sender->write(asio::buffer(over), ec);
  buffer.clear();
  sender->read(buffer, ec);
  EXPECT_TRUE(ec) << "the connection should have ended";
  EXPECT_EQ(echo(*bystander, 2), R"({"id":2,"ok":7})");
}

}  // namespace
}  // namespace rovedizi::rpc

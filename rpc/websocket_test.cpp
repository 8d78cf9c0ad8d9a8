// The local endpoint end to end over 127.0.0.1: the listener with its handshake checks, the
// socket pump and the RPC client, against a real Beast WebSocket client where the client's
// own behaviour must not hide a fault.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "process/blocking_child.h"
#include "registry/testing/log_capture.h"
#include "rpc/client_ws.h"
#include "rpc/cloexec_socket.h"
#include "rpc/listener.h"
#include "rpc/testing/run_io.h"
#include "rpc/testing/test_service.h"
#include "util/notifier.h"
#include "util/task_tracker.h"
#include "util/testing/reserved_port.h"

namespace rovedizi::rpc {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The descriptors a child started through the process kit holds: a shell has `ls` list the
// shell's own /proc/<pid>/fd ("; true" keeps the shell from replacing itself with `ls`).
std::set<int> child_descriptors() {
  process::ChildCommand command("/bin/sh");
  command.args = {"-c", "ls /proc/$$/fd; true"};
  auto child = process::BlockingChild::start(command);
  if (!child) return {-1};
  child->reap();
  if (!child->wait_output(process::BlockingChild::Clock::now() + std::chrono::seconds(30))) {
    return {-2};
  }
  std::set<int> fds;
  std::istringstream lines(child->output(process::BlockingChild::Stream::Stdout));
  for (std::string line; std::getline(lines, line);) fds.insert(std::stoi(line));
  return fds;
}

// The sockets of this process, each with whether it is close-on-exec. The spawn closes every
// descriptor above 2 in its children anyway; this shows that the sockets themselves do not
// rely on it (a child started any other way, or on another thread between socket and fcntl,
// would inherit them).
std::map<int, bool> sockets_and_cloexec() {
  std::map<int, bool> sockets;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    sockets[fd] = flags >= 0 && (flags & FD_CLOEXEC) != 0;
  }
  return sockets;
}

// The server runs on its own thread, as the engine thread would; each test drives its client
// on an io_context of its own.
class LocalEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto acceptor = listen_loopback(server_io_.get_executor(), 0);
    ASSERT_TRUE(acceptor) << acceptor.error().message();
    port_ = acceptor->local_endpoint().port();
    server_tasks_.spawn(server::accept_loop(std::move(*acceptor), service_,
                                            std::make_shared<const std::string>(kToken)),
                        "test accept loop");
    server_thread_ = std::thread([this] {
      auto guard = asio::make_work_guard(server_io_);
      server_io_.run();
    });
  }
  void TearDown() override {
    // The client connections close first, so the server sees them end in order.
    run_until([this] { return client_tasks_.size() == 0; });
    server_io_.stop();
    server_thread_.join();
  }

  // Runs one coroutine on the client side to its end.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto future = asio::co_spawn(client_io_, std::move(task), asio::use_future);
    run_until(
        [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return future.get();
  }

  // Runs the client side until `done` holds; false when it does not within the deadline.
  bool run_until(const std::function<bool()>& done) { return testing::run_until(client_io_, done); }

  // A raw upgrade request; answers the HTTP status and body.
  std::pair<unsigned, std::string> raw_handshake(std::optional<std::string> authorization,
                                                 std::optional<std::string> origin) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    http::request<http::empty_body> request(http::verb::get, "/any/path", 11);
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    request.set(http::field::sec_websocket_version, "13");
    if (authorization) request.set(http::field::authorization, *authorization);
    if (origin) request.set(http::field::origin, *origin);
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    beast::error_code ec;
    http::read(stream, buffer, response, ec);
    return {response.result_int(), response.body()};
  }

  registry::testing::LogCapture log_;  // first in, last out: the server logs into it
  asio::io_context server_io_;
  util::TaskTracker server_tasks_{server_io_.get_executor()};  // used before and after the thread
  asio::io_context client_io_;
  util::TaskTracker client_tasks_{client_io_.get_executor()};
  std::thread server_thread_;
  std::shared_ptr<testing::TestService> service_ = std::make_shared<testing::TestService>();
  std::uint16_t port_ = 0;
};

TEST_F(LocalEndpointTest, HandshakeChecks) {
  const std::string bearer = std::string("bearer ") + kToken;
  constexpr std::string_view kOrigin =
      "rpc: rejecting handshake carrying an Origin header (cross-origin browser dial) origin=";
  constexpr std::string_view kToken401 =
      "rpc: rejecting IPC handshake without the engine's bearer token presented=";
  struct Case {
    std::optional<std::string> authorization;
    std::optional<std::string> origin;
    unsigned status;
    std::string warning;  // the refusal's warning
  };
  const Case cases[] = {
      {bearer, std::nullopt, 101, ""},
      {std::string("Bearer ") + kToken, std::nullopt, 101, ""},
      {std::string("BEARER ") + kToken + "  \t", std::nullopt, 101, ""},
      {bearer, std::string("http://localhost"), 403, std::string(kOrigin) + "http://localhost"},
      {bearer, std::string(""), 403, std::string(kOrigin)},
      {std::nullopt, std::nullopt, 401, std::string(kToken401) + "false"},
      {std::string("bearer") + kToken, std::nullopt, 401, std::string(kToken401) + "true"},
      {std::string(kToken), std::nullopt, 401, std::string(kToken401) + "true"},
      {bearer + "0", std::nullopt, 401, std::string(kToken401) + "true"},
      {bearer.substr(0, bearer.size() - 1), std::nullopt, 401, std::string(kToken401) + "true"},
      {std::string("Basic ") + kToken, std::nullopt, 401, std::string(kToken401) + "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authorization.value_or("<none>"));
    const std::size_t before = c.warning.empty() ? 0 : log_.count(c.warning);
    auto [status, body] = raw_handshake(c.authorization, c.origin);
    EXPECT_EQ(status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(body, "origin not allowed on local IPC");
    }
    if (c.status == 401) {
      EXPECT_EQ(body, "missing or wrong IPC token (see {data_dir}/ipc-token)");
    }
    // The warning is logged before the refusal is answered; the token never is.
    if (!c.warning.empty()) {
      EXPECT_EQ(log_.count(c.warning), before + 1);
    }
  }
  EXPECT_EQ(log_.count(kToken), 0u);
}

TEST_F(LocalEndpointTest, ClientCallsStreamsAndErrors) {
  // Coroutine lambdas take what they use as parameters: captures die before the body runs.
  auto outcome = run([](std::uint16_t port,
                        util::TaskTracker& tasks) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto client = co_await client::connect("127.0.0.1", port, kToken, tasks);
    if (!client) co_return std::vector<std::string>{client.error().display()};
    auto echo = co_await (*client)->call_remote("Echo", json::parse(R"({"x":[1,2]})"));
    seen.push_back(echo ? json::serialize(*echo) : echo.error().display());
    auto fail = co_await (*client)->call_remote("Nope", nullptr);
    seen.push_back(fail ? "ok?" : fail.error().display());
    seen.push_back(fail.error().kind() == RpcClientError::Kind::UnknownMethod ? "kind ok" : "bad");
    auto stream = co_await (*client)->start_call("Count", json::value(3));
    while (auto item = co_await stream->next()) seen.push_back(json::serialize(*item));
    seen.push_back("end");
    co_return seen;
  }(port_, client_tasks_));
  EXPECT_EQ(outcome, (std::vector<std::string>{R"({"x":[1,2]})", "unknown method: Nope", "kind ok",
                                               "0", "1", "2", "end"}));
}

// Messages of several fragments are read whole on both sides: a request to the server (the
// client sends texts over a MiB in fragments) and answers and stream items to the client. The
// text is two-byte UTF-8 between numbers that count up, so fragments end inside characters and
// every byte read has its own place.
TEST_F(LocalEndpointTest, MessagesOfManyFragmentsArriveWhole) {
  constexpr std::size_t kMiB = 1024 * 1024;
  auto outcome = run([](std::uint16_t port,
                        util::TaskTracker& tasks) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> faults;
    auto client = co_await client::connect("127.0.0.1", port, kToken, tasks);
    if (!client) co_return std::vector<std::string>{client.error().display()};
    for (const std::size_t bytes :
         {std::size_t{10}, std::size_t{300'000}, kMiB, kMiB + 1, 3 * kMiB + 5}) {
      std::string text;
      for (std::size_t i = 0;; ++i) {
        const std::string next = "\xc3\xa9" + std::to_string(i);
        if (text.size() + next.size() > bytes) break;
        text += next;
      }
      text.append(bytes - text.size(), 'a');
      // Values are named before the awaits that take them.
      const json::value echoed(text);
      const json::value size = static_cast<std::int64_t>(bytes);
      auto echo = co_await (*client)->call_remote("Echo", echoed);
      if (!echo || !echo->is_string() || echo->as_string() != text)
        faults.push_back("echo of " + std::to_string(bytes) + " bytes");
      auto big = co_await (*client)->call_remote("Big", size);
      if (!big || !big->is_string() || big->as_string() != std::string(bytes, 'x'))
        faults.push_back("answer of " + std::to_string(bytes) + " bytes");
      auto stream = co_await (*client)->start_call("BigShared", size);
      std::optional<json::value> item;
      if (stream) item = co_await stream->next();
      if (!item || !item->is_string() || item->as_string() != std::string(bytes, 'x'))
        faults.push_back("item of " + std::to_string(bytes) + " bytes");
    }
    co_return faults;
  }(port_, client_tasks_));
  EXPECT_EQ(outcome, std::vector<std::string>{});
}

TEST_F(LocalEndpointTest, DroppingAStreamCancelsItOnTheServer) {
  run([](std::uint16_t port, util::TaskTracker& tasks,
         std::shared_ptr<testing::TestService> service) -> asio::awaitable<void> {
    auto client = co_await client::connect("127.0.0.1", port, kToken, tasks);
    EXPECT_TRUE(client);
    {
      auto stream = co_await (*client)->start_call("Hang", nullptr);
      EXPECT_TRUE(stream);
      // The stream is dropped once the server runs it.
      asio::steady_timer pause(co_await asio::this_coro::executor);
      for (int i = 0; i < 4000 && service->hangs_started->load() == 0; ++i) {
        pause.expires_after(std::chrono::milliseconds(5));
        co_await pause.async_wait(asio::use_awaitable);
      }
      EXPECT_EQ(service->hangs_started->load(), 1);
    }
    // The next call on the same connection still works.
    auto echo = co_await (*client)->call_remote("Echo", json::value(5));
    EXPECT_TRUE(echo && *echo == json::value(5));
  }(port_, client_tasks_, service_));
  EXPECT_TRUE(run_until([this] { return service_->hangs_dropped->load() == 1; }));
}

// Sends one text message on a new connection and gives back the first message answered, or
// why none was read. The wait is bounded, so a dropped frame fails a test instead of hanging.
asio::awaitable<std::string> first_answer(std::uint16_t port, std::string text) {
  websocket::stream<beast::tcp_stream> ws(co_await asio::this_coro::executor);
  ws.set_option(
      websocket::stream_base::timeout{std::chrono::seconds(30), std::chrono::seconds(30), false});
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.set(http::field::authorization, std::string("bearer ") + kToken);
  }));
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  co_await beast::get_lowest_layer(ws).async_connect(endpoint, asio::use_awaitable);
  co_await ws.async_handshake("127.0.0.1", "/", asio::use_awaitable);
  co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
  beast::flat_buffer buffer;
  auto [ec, bytes] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return "read failed: " + ec.message();
  std::string answer = beast::buffers_to_string(buffer.data());
  co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
  co_return answer;
}

// A key repeated inside a call's params is read with its last value, at any depth; the call is
// answered, not refused.
TEST_F(LocalEndpointTest, RepeatedKeysInsideParamsReachTheMethodWithTheLastValue) {
  auto reply = run(first_answer(
      port_, R"({"id":7,"method":"Echo","params":{"env":{"A":"1","A":"2"},"x":[{"k":1,"k":2}]}})"));
  EXPECT_EQ(reply, R"({"id":7,"ok":{"env":{"A":"2"},"x":[{"k":2}]}})");
  EXPECT_EQ(log_.count("malformed client frame"), 0u);
}

// JavaScript's JSON.stringify writes a string cut inside an emoji with the escape of a lone
// surrogate. Such a frame is read with U+FFFD in its place and answered, not dropped as
// malformed with the call left waiting forever.
TEST_F(LocalEndpointTest, FrameWithALoneSurrogateEscapeIsAnswered) {
  auto reply = run(first_answer(port_, R"({"id":7,"method":"Echo","params":"cut \ud83d"})"));
  EXPECT_EQ(reply, "{\"id\":7,\"ok\":\"cut \xef\xbf\xbd\"}");
  EXPECT_EQ(log_.count("rpc: dropping malformed client frame"), 0u);
}

// A frame with a repeated key or nested past the reader's limit is refused, but its id can be
// read: the call is answered with the refusal instead of waiting forever. A flood of malformed
// lines logs a line per interval and a count, not a line each.
TEST_F(LocalEndpointTest, RefusedFramesWithAnIdAreAnsweredAndTheirWarningsCounted) {
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += '[';
  for (int i = 0; i < 200; ++i) deep += ']';
  std::string flood;
  for (int i = 0; i < 1000; ++i) flood += "{\"method\":\"Echo\"}\n";
  const std::vector<std::string> texts = {
      R"({"id":7,"method":"Echo","params":{"a":1},"params":{"a":2}})",
      R"({"id":8,"method":"Echo","params":)" + deep + "}",
      flood,
      R"({"id":9,"method":"Echo","params":"after"})",
  };
  auto replies =
      run([](std::uint16_t port,
             std::vector<std::string> texts) -> asio::awaitable<std::vector<std::string>> {
        websocket::stream<beast::tcp_stream> ws(co_await asio::this_coro::executor);
        ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30),
                                                      std::chrono::seconds(30), false});
        ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
          request.set(http::field::authorization, std::string("bearer ") + kToken);
        }));
        const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
        co_await beast::get_lowest_layer(ws).async_connect(endpoint, asio::use_awaitable);
        co_await ws.async_handshake("127.0.0.1", "/", asio::use_awaitable);
        for (const auto& text : texts)
          co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
        std::vector<std::string> replies;
        // Answers come in order; the last call's answer ends the wait.
        while (replies.empty() || replies.back().find("\"id\":9") == std::string::npos) {
          beast::flat_buffer buffer;
          auto [ec, bytes] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
          if (ec) {
            replies.push_back("read failed: " + ec.message());
            break;
          }
          replies.push_back(beast::buffers_to_string(buffer.data()));
        }
        co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
        co_return replies;
      }(port_, texts));
  ASSERT_EQ(replies.size(), 3u) << ::testing::PrintToString(replies);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto answer = json::parse(replies[i]).as_object();
    EXPECT_EQ(answer.at("id"), 7 + static_cast<int>(i)) << replies[i];
    const std::string err(answer.at("err").as_string());
    EXPECT_TRUE(err.starts_with("malformed frame: ")) << err;
  }
  EXPECT_NE(replies[0].find(R"(duplicate key \"params\")"), std::string::npos) << replies[0];
  EXPECT_EQ(replies[2], R"({"id":9,"ok":"after"})");
  // The 1,002 malformed lines were logged as far fewer lines than frames.
  EXPECT_LT(log_.count("malformed client frame"), 20u);
  EXPECT_GE(log_.count("rpc: answering malformed client frame id=7"), 1u);
}

// Reads WebSocket frames off a plain TCP socket so that fragment boundaries can be seen.
struct RawFrame {
  bool fin = false;
  int opcode = 0;
  std::string payload;
  std::string bytes;  // the whole frame as it stood on the wire, header included
};

// A WebSocket client on a plain TCP socket: it sends frames as given (masked with a zero key,
// which leaves the payload as it is) and reads the server's frames byte for byte. With
// `receive_buffer`, its socket takes at most about that many bytes ahead of its reads, so that
// the server's large writes go in pieces.
class RawWebSocket {
 public:
  explicit RawWebSocket(std::uint16_t port, int receive_buffer = 0) : socket_(io_) {
    socket_.open(tcp::v4());
    if (receive_buffer > 0)
      socket_.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    std::string upgrade =
        std::string(
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\nAuthorization: bearer ") +
        kToken + "\r\n\r\n";
    asio::write(socket_, asio::buffer(upgrade));
    asio::read_until(socket_, head_, "\r\n\r\n");
    response_.assign(asio::buffers_begin(head_.data()), asio::buffers_end(head_.data()));
    head_.consume(response_.find("\r\n\r\n") + 4);
  }
  const std::string& response() const { return response_; }

  // One client frame of `opcode` (1 text, 9 ping) holding `payload`, as a whole message.
  static std::string frame(int opcode, std::string_view payload) {
    std::string out;
    out += char(0x80 | opcode);
    if (payload.size() < 126) {
      out += char(0x80 | payload.size());
    } else {
      out += char(0x80 | 126);
      out += char(payload.size() >> 8);
      out += char(payload.size() & 0xff);
    }
    out += std::string(4, '\0');
    out += payload;
    return out;
  }
  void write(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

  RawFrame read_frame() {
    RawFrame f;
    f.bytes = read_exact(2);
    f.fin = (f.bytes[0] & 0x80) != 0;
    f.opcode = f.bytes[0] & 0x0F;
    std::size_t size = f.bytes[1] & 0x7F;
    if (size == 126) {
      std::string l = read_exact(2);
      f.bytes += l;
      size = (std::size_t(std::uint8_t(l[0])) << 8) | std::uint8_t(l[1]);
    } else if (size == 127) {
      std::string l = read_exact(8);
      f.bytes += l;
      size = 0;
      for (char c : l) size = (size << 8) | std::uint8_t(c);
    }
    f.payload = read_exact(size);
    f.bytes += f.payload;
    return f;
  }
  std::vector<RawFrame> read_message() {
    std::vector<RawFrame> frames;
    do frames.push_back(read_frame());
    while (!frames.back().fin);
    return frames;
  }

 private:
  std::string read_exact(std::size_t n) {
    std::string out;
    std::size_t from_head = std::min(n, head_.size());
    out.append(asio::buffers_begin(head_.data()), asio::buffers_begin(head_.data()) + from_head);
    head_.consume(from_head);
    if (out.size() < n) {
      std::string rest(n - out.size(), '\0');
      asio::read(socket_, asio::buffer(rest));
      out += rest;
    }
    return out;
  }

  asio::io_context io_;
  tcp::socket socket_;
  asio::streambuf head_;
  std::string response_;
};

// The frame a server sends for `text` as a message of its own: final, text, unmasked.
std::string server_frame(std::string_view text) {
  std::string out;
  out += char(0x81);
  if (text.size() < 126) {
    out += char(text.size());
  } else if (text.size() < 65536) {
    out += char(126);
    out += char(text.size() >> 8);
    out += char(text.size() & 0xff);
  } else {
    out += char(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += char((text.size() >> shift) & 0xff);
  }
  out += text;
  return out;
}

// Checks that `f` is byte for byte the frame of a message of its own holding one of the replies
// `expected` (by call id), and counts it in `answered`.
void expect_reply_frame(const RawFrame& f, const std::map<int, std::string>& expected,
                        std::map<int, int>& answered) {
  ASSERT_EQ(f.opcode, 1);
  ASSERT_TRUE(f.fin);
  const int got = static_cast<int>(json::parse(f.payload).at("id").to_number<std::int64_t>());
  ASSERT_TRUE(expected.contains(got)) << got;
  EXPECT_EQ(f.bytes, server_frame(expected.at(got))) << "call " << got;
  ++answered[got];
}

// Many calls arrive at once, a ping among them: every reply leaves as a WebSocket message of
// its own, byte for byte the frame one write per reply would send, each call is answered
// exactly once, and the pong stands whole between two of them. A call sent alone afterwards
// is answered by itself, with nothing else to follow it.
TEST_F(LocalEndpointTest, RepliesQueuedTogetherLeaveAsOneMessageEach) {
  RawWebSocket raw(port_);
  ASSERT_NE(raw.response().find(" 101 "), std::string::npos) << raw.response();
  constexpr int kCalls = 400;
  auto call_text = [](int id) {
    return R"({"id":)" + std::to_string(id) + R"(,"method":"Echo","params":{"n":)" +
           std::to_string(id) + R"(,"pad":")" + std::string(std::size_t(id % 7) * 40, 'p') +
           R"("}})";
  };
  auto reply_text = [](int id) {
    return R"({"id":)" + std::to_string(id) + R"(,"ok":{"n":)" + std::to_string(id) +
           R"(,"pad":")" + std::string(std::size_t(id % 7) * 40, 'p') + R"("}})";
  };
  std::string burst;
  for (int id = 1; id <= kCalls; ++id) {
    burst += RawWebSocket::frame(1, call_text(id));
    if (id == kCalls / 2) burst += RawWebSocket::frame(9, "are you there");
  }
  raw.write(burst);

  std::map<int, int> answered;
  int pongs = 0;
  while (static_cast<int>(answered.size()) < kCalls || pongs == 0) {
    RawFrame f = raw.read_frame();
    if (f.opcode == 10) {
      ++pongs;
      EXPECT_EQ(f.bytes, std::string("\x8a\x0d") + "are you there");
      continue;
    }
    ASSERT_EQ(f.opcode, 1);
    ASSERT_TRUE(f.fin);
    // One frame per message: a line break would mean two replies shared it.
    ASSERT_EQ(f.payload.find('\n'), std::string::npos) << f.payload;
    const auto parsed = json::parse(f.payload);
    const int id = static_cast<int>(parsed.at("id").to_number<std::int64_t>());
    EXPECT_EQ(f.bytes, server_frame(reply_text(id)));
    ++answered[id];
  }
  EXPECT_EQ(pongs, 1);
  for (int id = 1; id <= kCalls; ++id) EXPECT_EQ(answered[id], 1) << "call " << id;

  raw.write(RawWebSocket::frame(1, call_text(kCalls + 1)));
  EXPECT_EQ(raw.read_frame().bytes, server_frame(reply_text(kCalls + 1)));
  raw.write(RawWebSocket::frame(9, "last"));
  EXPECT_EQ(raw.read_frame().bytes, std::string("\x8a\x04") + "last");
}

// Replies queued together whose sizes cross each length form of a frame's head (one byte up to
// 125, two bytes from 126), and some too large to wait beside others: each leaves byte for byte
// as the frame of a message of its own.
TEST_F(LocalEndpointTest, QueuedRepliesOfEveryHeadLengthLeaveAsTheirOwnFrames) {
  RawWebSocket raw(port_);
  ASSERT_NE(raw.response().find(" 101 "), std::string::npos) << raw.response();
  const std::vector<std::size_t> sizes = {20, 124, 125, 126, 127, 300, 40'000, 65'000, 125, 126};
  // Call `id` echoes a string sized so that its reply {"id":<id>,"ok":"<string>"} has the size
  // asked for.
  std::map<int, std::string> expected;
  std::string burst;
  int id = 0;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t size : sizes) {
      ++id;
      const std::string head = R"({"id":)" + std::to_string(id) + R"(,"ok":)";
      const std::string echoed = "\"" + std::string(size - head.size() - 3, 'r') + "\"";
      burst += RawWebSocket::frame(
          1, R"({"id":)" + std::to_string(id) + R"(,"method":"Echo","params":)" + echoed + "}");
      expected[id] = head + echoed + "}";
      ASSERT_EQ(expected[id].size(), size);
    }
  }
  raw.write(burst);
  std::map<int, int> answered;
  while (answered.size() < expected.size()) {
    RawFrame f = raw.read_frame();
    ASSERT_NO_FATAL_FAILURE(expect_reply_frame(f, expected, answered));
  }
  for (const auto& [call, count] : answered) EXPECT_EQ(count, 1) << "call " << call;
}

// Large replies, sizes around the largest single write and up to the largest unfragmented
// text, queued with small ones to a client that takes little ahead of its reads, and pings sent
// once the replies fill the socket: each reply leaves byte for byte as the frame of its own
// message and each pong whole between two frames.
TEST_F(LocalEndpointTest, LargeRepliesLeaveAsWholeFramesWithPongsBetweenThem) {
  RawWebSocket raw(port_, 16 * 1024);
  ASSERT_NE(raw.response().find(" 101 "), std::string::npos) << raw.response();
  const std::string wrap = R"({"id":00,"ok":""})";
  const std::vector<std::size_t> sizes = {65'535, 65'536,  65'547,    65'548,  300'000,
                                          20,     700'000, 1'048'576, 131'072, 126};
  std::map<int, std::string> expected;
  std::string burst;
  std::string pings;
  int id = 9;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t size : sizes) {
      ++id;
      const std::size_t xs = size - wrap.size();
      burst +=
          RawWebSocket::frame(1, R"({"id":)" + std::to_string(id) + R"(,"method":"Big","params":)" +
                                     std::to_string(xs) + "}");
      pings += RawWebSocket::frame(9, "ping " + std::to_string(id));
      expected[id] =
          R"({"id":)" + std::to_string(id) + R"(,"ok":")" + std::string(xs, 'x') + R"("})";
      ASSERT_EQ(expected[id].size(), size);
    }
  }
  raw.write(burst);
  // Every call taken in before the client reads: the replies fill the socket, so that the
  // server's writes of them go in pieces while the pongs wait behind them.
  ASSERT_TRUE(run_until([&] { return *service_->calls >= static_cast<int>(expected.size()); }));
  raw.write(pings);
  std::map<int, int> answered;
  std::set<std::string> pongs;
  while (answered.size() < expected.size() || pongs.size() < expected.size()) {
    RawFrame f = raw.read_frame();
    if (f.opcode == 10) {
      EXPECT_EQ(f.bytes, server_frame(f.payload).replace(0, 1, 1, '\x8a'));
      EXPECT_TRUE(f.payload.starts_with("ping ")) << f.payload;
      pongs.insert(f.payload);
      continue;
    }
    ASSERT_NO_FATAL_FAILURE(expect_reply_frame(f, expected, answered));
  }
  for (const auto& [call, count] : answered) EXPECT_EQ(count, 1) << "call " << call;
}

// The items of one stream, produced faster than they are written, share writes: they arrive in
// the order the stream made them, each a message of its own, and the end follows the last.
TEST_F(LocalEndpointTest, ItemsThatShareWritesArriveInOrder) {
  RawWebSocket raw(port_);
  ASSERT_NE(raw.response().find(" 101 "), std::string::npos) << raw.response();
  constexpr int kItems = 5000;
  raw.write(RawWebSocket::frame(
      1, R"({"id":3,"method":"Count","params":)" + std::to_string(kItems) + "}"));
  for (int item = 0; item < kItems; ++item) {
    RawFrame f = raw.read_frame();
    ASSERT_EQ(f.bytes, server_frame(R"({"id":3,"item":)" + std::to_string(item) + "}"))
        << "item " << item;
  }
  EXPECT_EQ(raw.read_frame().bytes, server_frame(R"({"id":3,"done":true})"));
}

// The client side shares its writes too: many calls in flight through the RPC client are all
// answered, each with its own value.
TEST_F(LocalEndpointTest, ManyCallsInFlightAreEachAnsweredOnce) {
  auto outcome = run([](std::uint16_t port,
                        util::TaskTracker& tasks) -> asio::awaitable<std::vector<std::string>> {
    auto client = co_await client::connect("127.0.0.1", port, kToken, tasks);
    if (!client) co_return std::vector<std::string>{client.error().display()};
    constexpr int kCalls = 500;
    std::vector<std::string> seen(kCalls);
    int running = kCalls;
    util::Notifier finished(co_await asio::this_coro::executor);
    auto one = [](client::RpcClient* rpc, int n, std::string* out, int* left,
                  util::Notifier* done) -> asio::awaitable<void> {
      auto reply = co_await rpc->call_remote("Echo", json::value(n));
      *out = reply ? json::serialize(*reply) : reply.error().display();
      if (--*left == 0) done->notify_all();
    };
    for (int n = 0; n < kCalls; ++n)
      tasks.spawn(one(client->get(), n, &seen[n], &running, &finished), "echo call");
    while (running > 0) co_await finished.wait();
    co_return seen;
  }(port_, client_tasks_));
  ASSERT_EQ(outcome.size(), 500u) << (outcome.empty() ? "" : outcome[0]);
  for (int n = 0; n < 500; ++n) EXPECT_EQ(outcome[n], std::to_string(n));
}

// A text that is a reply of its own ("Big") and a shared item around the same string
// ("BigShared", the form every watch stream's items take) leave in fragments of at most a
// MiB, whose payloads together are exactly the frame, wherever a fragment edge falls.
TEST_F(LocalEndpointTest, LongTextsLeaveInMegabyteFragments) {
  RawWebSocket raw(port_);
  ASSERT_NE(raw.response().find(" 101 "), std::string::npos) << raw.response();
  auto call = [&](std::string_view method, std::size_t payload) {
    std::string text = R"({"id":1,"method":")" + std::string(method) + R"(","params":)" +
                       std::to_string(payload) + "}";
    raw.write(RawWebSocket::frame(1, text));
    return raw.read_message();
  };

  struct Case {
    const char* method;
    std::string_view before;  // the frame around the string of x
    std::string_view after;
    bool stream;  // a done frame follows
  };
  constexpr std::size_t kMiB = 1024 * 1024;
  const Case kinds[] = {{"Big", R"({"id":1,"ok":")", R"("})", false},
                        {"BigShared", R"({"id":1,"item":")", R"("})", true}};
  for (const auto& kind : kinds) {
    const std::size_t wrap = kind.before.size() + kind.after.size();
    // Exactly one MiB, one byte more, and three MiB.
    for (const std::size_t total : {kMiB, kMiB + 1, 3 * kMiB}) {
      SCOPED_TRACE(std::string(kind.method) + " " + std::to_string(total));
      auto frames = call(kind.method, total - wrap);
      ASSERT_EQ(frames.size(), (total + kMiB - 1) / kMiB);
      std::string joined;
      for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].opcode, i == 0 ? 1 : 0);
        EXPECT_LE(frames[i].payload.size(), kMiB);
        joined += frames[i].payload;
      }
      EXPECT_EQ(joined, std::string(kind.before) + std::string(total - wrap, 'x') +
                            std::string(kind.after));
      if (kind.stream) {
        auto done = raw.read_message();
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].payload, R"({"id":1,"done":true})");
      }
    }
  }
}

// A binary message (even one holding a call) and a ping are no calls: the ping is answered by
// a pong and the connection goes on. The peer's close frame ends the connection quietly, even
// when the peer keeps its socket open: the server closes too, the running calls are dropped and
// no connection is reported lost.
TEST_F(LocalEndpointTest, BinaryAndPingAreNoCallsAndAPeersCloseEndsItsCallsQuietly) {
  std::vector<RawFrame> seen;
  {
    RawWebSocket raw(port_);
    ASSERT_NE(raw.response().find(" 101 "), std::string::npos) << raw.response();
    raw.write(RawWebSocket::frame(2, R"({"id":1,"method":"Echo","params":1})"));
    raw.write(RawWebSocket::frame(9, "p"));
    raw.write(RawWebSocket::frame(1, R"({"id":2,"method":"Hang"})"));
    raw.write(RawWebSocket::frame(1, R"({"id":3,"method":"Echo","params":3})"));
    const auto read_until = [&](int opcode) {
      do seen.push_back(raw.read_frame());
      while (seen.back().opcode != opcode);
    };
    read_until(1);
    EXPECT_EQ(seen.back().payload, R"({"id":3,"ok":3})");
    ASSERT_TRUE(run_until([this] { return service_->hangs_started->load() == 1; }));
    // The server answers the close frame with its own; the client keeps its socket open.
    raw.write(RawWebSocket::frame(8, ""));
    read_until(8);
    ASSERT_TRUE(run_until([this] { return service_->hangs_dropped->load() == 1; }));
  }
  bool pong = false;
  for (const RawFrame& frame : seen) {
    if (frame.opcode == 10) pong = pong || frame.payload == "p";
    EXPECT_NE(frame.payload, R"({"id":1,"ok":1})");
  }
  EXPECT_TRUE(pong);
  EXPECT_EQ(service_->calls->load(), 2);
  EXPECT_EQ(log_.count("rpc: lost a viewport connection"), 0u);
}

TEST_F(LocalEndpointTest, ChildrenInheritNoSocket) {
  using Seen = std::pair<std::map<int, bool>, std::set<int>>;
  auto [sockets, child] =
      run([](std::uint16_t port, util::TaskTracker& tasks) -> asio::awaitable<Seen> {
        auto client = co_await client::connect("127.0.0.1", port, kToken, tasks);
        if (!client) co_return Seen{};
        // The answer shows that the server holds the accepted connection too.
        auto echo = co_await (*client)->call_remote("Echo", json::value(1));
        if (!echo) co_return Seen{};
        co_return Seen{sockets_and_cloexec(), child_descriptors()};
      }(port_, client_tasks_));
  // The listener, the client's socket and the accepted connection, at least.
  EXPECT_GE(sockets.size(), 3u);
  for (const auto& [fd, cloexec] : sockets) {
    EXPECT_TRUE(cloexec) << "socket descriptor " << fd << " is not close-on-exec";
  }
  EXPECT_EQ(child, (std::set<int>{0, 1, 2}));
}

// A dial that makes no connection says why, keeping the socket's or the handshake's own error:
// the client may try another token only when the server refused this one.
TEST_F(LocalEndpointTest, DialFailuresSayWhyAndKeepTheSocketsError) {
  using Kind = ws::DialFailure::Kind;
  // A port nobody listens on, and a listener that takes connections and never answers.
  const std::uint16_t closed_port = util::testing::refusing_port();
  auto silent = listen_loopback(client_io_.get_executor(), 0);
  ASSERT_TRUE(silent);
  const std::uint16_t silent_port = silent->local_endpoint().port();
  struct Case {
    std::uint16_t port;
    std::optional<std::string> token;
    Kind kind;
    boost::system::error_code code;
    std::string text;  // empty: the code's own description
    // The dial's limit: short only where the test waits for it to pass, so a busy machine
    // cannot turn another case into a timeout.
    std::chrono::milliseconds limit = std::chrono::seconds(30);
  };
  const Case cases[] = {
      {port_, std::string("not-the-token"), Kind::TokenRejected, {}, {}},
      {port_, std::string("line\nbreak"), Kind::MalformedToken, {}, "malformed token"},
      {closed_port, std::string(kToken), Kind::Transport, asio::error::connection_refused,
       "Connection refused"},
      {silent_port, std::string(kToken), Kind::Transport, beast::error::timeout,
       "timed out dialing ws://127.0.0.1:" + std::to_string(silent_port),
       std::chrono::milliseconds(300)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto dialed = run(
        [](std::uint16_t port, std::optional<std::string> token, std::chrono::milliseconds limit,
           util::TaskTracker& tasks)
            -> asio::awaitable<std::expected<std::shared_ptr<client::RpcClient>, ws::DialFailure>> {
          co_return co_await client::dial("127.0.0.1", port, std::move(token), limit, tasks);
        }(c.port, c.token, c.limit, client_tasks_));
    ASSERT_FALSE(dialed);
    EXPECT_EQ(dialed.error().kind, c.kind);
    if (c.code) {
      EXPECT_EQ(dialed.error().code, c.code);
    }
    EXPECT_EQ(to_string(dialed.error()), c.text.empty() ? dialed.error().code.message() : c.text);
  }
  // The server logs its refusal by the status it answered.
  EXPECT_TRUE(run_until(
      [this] { return log_.count("rpc: websocket handshake failed error=HTTP error: 401") == 1; }));
}

// A connect that makes no connection is a Transport failure of this side that keeps the
// socket's own error; its text is that error's description after "transport: ".
TEST_F(LocalEndpointTest, ConnectFailureKeepsTheSocketsError) {
  const std::uint16_t closed_port = util::testing::refusing_port();
  auto connected = run(
      [](std::uint16_t port, util::TaskTracker& tasks)
          -> asio::awaitable<std::expected<std::shared_ptr<client::RpcClient>, RpcClientError>> {
        co_return co_await client::connect("127.0.0.1", port, std::string(kToken), tasks);
      }(closed_port, client_tasks_));
  ASSERT_FALSE(connected);
  const RpcClientError& error = connected.error();
  EXPECT_EQ(error.kind(), RpcClientError::Kind::Transport);
  EXPECT_EQ(error.code(), boost::system::error_code(asio::error::connection_refused));
  EXPECT_EQ(error.display(), "transport: Connection refused");
  EXPECT_TRUE(error.connection_failed());
}

TEST_F(LocalEndpointTest, LostTcpConnectionIsLoggedByTheServer) {
  // A client that closes properly is not a lost connection.
  run([](std::uint16_t port, util::TaskTracker& tasks) -> asio::awaitable<void> {
    auto client = co_await client::connect("127.0.0.1", port, kToken, tasks);
    EXPECT_TRUE(client);
  }(port_, client_tasks_));
  ASSERT_TRUE(run_until([this] { return client_tasks_.size() == 0; }));

  // One that vanishes without a close frame is.
  {
    asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.set(http::field::authorization, std::string("bearer ") + kToken);
    }));
    ws.handshake("127.0.0.1", "/");
    ws.next_layer().close();
  }
  ASSERT_TRUE(run_until([this] { return log_.count("rpc: lost a viewport connection") > 0; }));
  EXPECT_EQ(log_.count("rpc: lost a viewport connection reason=reading the socket failed: "), 1u);
}

TEST_F(LocalEndpointTest, LostTcpConnectionIsTheClientsCloseReason) {
  // A server that completes the handshake, then drops the TCP connection without a close
  // frame.
  asio::io_context raw_io;
  tcp::acceptor raw(raw_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t raw_port = raw.local_endpoint().port();
  std::thread dropper([&] {
    websocket::stream<tcp::socket> ws(raw_io);
    raw.accept(ws.next_layer());
    ws.accept();
    ws.next_layer().close();
  });
  auto outcome =
      run([](std::uint16_t port, util::TaskTracker& tasks) -> asio::awaitable<std::string> {
        auto client = co_await client::connect("127.0.0.1", port, kToken, tasks);
        if (!client) co_return "connect: " + client.error().display();
        // The client is kept until the loss is seen: dropping it would close the connection.
        auto reason = (*client)->close_reason();
        asio::steady_timer pause(co_await asio::this_coro::executor);
        for (int i = 0; i < 4000 && !reason->has_value(); ++i) {
          pause.expires_after(std::chrono::milliseconds(5));
          co_await pause.async_wait(asio::use_awaitable);
        }
        co_return reason->value_or("<none>");
      }(raw_port, client_tasks_));
  dropper.join();
  EXPECT_TRUE(outcome.starts_with("reading the socket failed: ")) << outcome;
  EXPECT_EQ(log_.count("rpc: lost the connection reason=reading the socket failed: "), 1u);
}

}  // namespace
}  // namespace rovedizi::rpc

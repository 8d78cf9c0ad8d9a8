// The door of the local endpoint under careless or hostile local callers, over 127.0.0.1:
// silent and slow handshakes, crowds of sockets, connections past the cap, callers that never
// read, frames past the size cap, and crowds that together hold more than the engine's memory
// bound. The limits are small here so that each case is quick.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "registry/testing/log_capture.h"
#include "rpc/cloexec_socket.h"
#include "rpc/listener.h"
#include "rpc/memory_budget.h"
#include "rpc/server.h"
#include "rpc/testing/test_service.h"
#include "util/task_tracker.h"
#include "util/testing/eventually.h"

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

using util::testing::eventually;

// How long a crowd's test waits for the bystander's answer, and for the crowd's connections to
// give their memory back once closed: a crowd of this size keeps two loaded cores busy for tens
// of seconds, so only a fault reaches the limit.
constexpr auto kCrowdLimit = std::chrono::seconds(120);

// One client frame as it goes on the wire, masked with the all-zero key (so the payload is as
// it stands), appended to `wire`: `first` is its first byte (fin bit and opcode).
void append_client_frame(std::string& wire, char first, std::string_view payload) {
  std::string& frame = wire;
  frame += first;
  const std::uint64_t size = payload.size();
  if (size < 126) {
    frame += static_cast<char>(0x80 | size);
  } else if (size <= 0xffff) {
    frame += static_cast<char>(0x80 | 126);
    for (int shift = 8; shift >= 0; shift -= 8) frame += static_cast<char>((size >> shift) & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((size >> shift) & 0xff);
  }
  frame.append(4, '\0');
  frame += payload;
}

// A client's text message in one frame: built once, it can be written by any number of peers
// without a copy.
std::shared_ptr<const std::string> client_text_frame(const std::string& payload) {
  std::string frame;
  append_client_frame(frame, static_cast<char>(0x81), payload);  // the only frame of a text
  return std::make_shared<const std::string>(std::move(frame));
}

// A client's text message in fragments of `fragment` bytes, the last one shorter.
std::shared_ptr<const std::string> client_text_fragments(const std::string& payload,
                                                         std::size_t fragment) {
  std::string wire;
  for (std::size_t at = 0; at < payload.size(); at += fragment) {
    const bool last = at + fragment >= payload.size();
    const char opcode = at == 0 ? 0x01 : 0x00;  // text, then continuation
    append_client_frame(wire, static_cast<char>((last ? 0x80 : 0x00) | opcode),
                        std::string_view(payload).substr(at, fragment));
  }
  return std::make_shared<const std::string>(std::move(wire));
}

// An "Info" call of exactly `size` bytes, padded in its params.
std::string padded_info_call(std::uint64_t id, std::size_t size) {
  const std::string head =
      R"({"id":)" + std::to_string(id) + R"(,"method":"Info","params":{"pad":")";
  const std::string tail = "\"}}";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

// Clients driven on a thread of their own, each writing its frames without waiting for the
// server to read them and reading its answers or not.
class Peers {
 public:
  using Socket = websocket::stream<tcp::socket>;
  explicit Peers(std::function<std::unique_ptr<Socket>(asio::io_context&)> open)
      : open_(std::move(open)) {}
  ~Peers() { finish(); }

  // Opens one more peer; false when its handshake fails. Call before start().
  bool add(std::vector<std::shared_ptr<const std::string>> frames, bool reads_answers) {
    auto socket = open_(io_);
    if (!socket) return false;
    peers_.push_back(Peer{std::move(socket), std::move(frames), reads_answers});
    return true;
  }

  void start() {
    for (Peer& peer : peers_) {
      ++running_;
      asio::co_spawn(io_, write_all(*peer.socket, peer.frames),
                     [this](std::exception_ptr) { --running_; });
      if (peer.reads_answers) {
        ++running_;
        asio::co_spawn(io_, read_all(*peer.socket), [this](std::exception_ptr) { --running_; });
      }
    }
    thread_ = std::thread([this] { io_.run(); });
  }

  int answers() const { return answers_; }

  // Closes every socket and waits for the peers' tasks to end.
  void finish() {
    if (!thread_.joinable()) return;
    asio::post(io_, [this] {
      for (Peer& peer : peers_) {
        beast::error_code ignored;
        peer.socket->next_layer().close(ignored);
      }
    });
    if (!eventually([this] { return running_ == 0; }, kCrowdLimit)) {
      ADD_FAILURE() << "the peers' tasks did not end";
      io_.stop();
    }
    guard_.reset();
    thread_.join();
  }

 private:
  struct Peer {
    std::unique_ptr<Socket> socket;
    std::vector<std::shared_ptr<const std::string>> frames;
    bool reads_answers;
  };

  static asio::awaitable<void> write_all(Socket& socket,
                                         std::vector<std::shared_ptr<const std::string>> frames) {
    for (const auto& frame : frames) {
      auto [ec, n] = co_await asio::async_write(socket.next_layer(), asio::buffer(*frame),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }
  asio::awaitable<void> read_all(Socket& socket) {
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await socket.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++answers_;
    }
  }

  std::function<std::unique_ptr<Socket>(asio::io_context&)> open_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::vector<Peer> peers_;
  std::atomic<int> running_{0};
  std::atomic<int> answers_{0};
  std::thread thread_;
};

class DoorTest : public ::testing::Test {
 protected:
  std::size_t crowd_that_never_reads(std::shared_ptr<MemoryBudget> memory);
  void start(server::DoorLimits limits, std::shared_ptr<MemoryBudget> memory = nullptr) {
    auto acceptor = listen_loopback(server_io_.get_executor(), 0);
    ASSERT_TRUE(acceptor) << acceptor.error().message();
    port_ = acceptor->local_endpoint().port();
    server_tasks_.spawn(server::accept_loop(std::move(*acceptor), service_,
                                            std::make_shared<const std::string>(kDoorToken), limits,
                                            nullptr, std::move(memory)),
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
  std::unique_ptr<websocket::stream<tcp::socket>> open_client() { return open_client(client_io_); }
  std::unique_ptr<websocket::stream<tcp::socket>> open_client(asio::io_context& io) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(io);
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

  // One Echo call on `ws` (of client_io_) answered within `limit`: the answer's text, or
  // nothing past the limit.
  std::optional<std::string> echo_within(websocket::stream<tcp::socket>& ws, std::uint64_t id,
                                         Clock::duration limit) {
    const std::string request =
        R"({"id":)" + std::to_string(id) + R"(,"method":"Echo","params":7})";
    beast::flat_buffer buffer;
    bool done = false;
    beast::error_code failure;
    ws.async_write(asio::buffer(request), [&](beast::error_code ec, std::size_t) {
      if (ec) {
        failure = ec;
        done = true;
        return;
      }
      ws.async_read(buffer, [&](beast::error_code read_ec, std::size_t) {
        failure = read_ec;
        done = true;
      });
    });
    const auto deadline = Clock::now() + limit;
    client_io_.restart();
    while (!done && Clock::now() < deadline) client_io_.run_for(std::chrono::milliseconds(5));
    if (!done) {
      // The handlers refer to this frame: end them before it goes.
      beast::error_code ignored;
      ws.next_layer().cancel(ignored);
      while (!done) client_io_.run_for(std::chrono::milliseconds(5));
      return std::nullopt;
    }
    if (failure) return "failed: " + failure.message();
    return beast::buffers_to_string(buffer.data());
  }

  // Whether the server has opened the accounts of `connections` connections (it does so once
  // each handshake is answered).
  static bool all_accounts_open(const MemoryBudget& memory, int connections) {
    return eventually([&] { return memory.accounts() == static_cast<std::size_t>(connections); });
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
  // The server logs the failure after it closes the socket, so the client may see the close
  // before the line is written.
  EXPECT_TRUE(eventually([&] {
    return log_.count(
               "rpc: websocket handshake failed error=The socket was closed due to a timeout") ==
           2u;
  })) << ::testing::PrintToString(log_.lines());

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

// A WebSocket upgrade request with the token, as a client sends it.
std::string upgrade_request() {
  return std::string(
             "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
             "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
             "Sec-WebSocket-Version: 13\r\nAuthorization: bearer ") +
         kDoorToken + "\r\n\r\n";
}

// Clients that all connect and are all accepted, then all send their upgrade, before any answer
// is read: far more handshakes at once than the door takes, and every one is admitted in turn.
TEST_F(DoorTest, HandshakesPastTheBoundWaitTheirTurnAndAreAllAdmitted) {
  server::DoorLimits limits;
  limits.max_handshaking = 8;
  start(limits);
  constexpr std::size_t kCrowd = 40;
  std::vector<tcp::socket> crowd;
  for (std::size_t i = 0; i < kCrowd; ++i) {
    crowd.emplace_back(client_io_);
    crowd.back().connect(endpoint());
  }
  // The door has taken every one of them before any sends a byte.
  ASSERT_TRUE(eventually([&] { return log_.count("rpc: connection accepted") == kCrowd; }));
  const std::string request = upgrade_request();
  for (auto& socket : crowd) asio::write(socket, asio::buffer(request));
  std::vector<unsigned> statuses;
  for (auto& socket : crowd) {
    beast::flat_buffer buffer;
    http::response<http::empty_body> response;
    beast::error_code ec;
    http::read(socket, buffer, response, ec);
    statuses.push_back(ec ? 0u : response.result_int());
  }
  EXPECT_EQ(statuses, std::vector<unsigned>(kCrowd, 101u));
  EXPECT_EQ(log_.count("rpc: closing the oldest unfinished handshakes limit=8"), 0u);
  auto client = open_client();
  ASSERT_TRUE(client);
  EXPECT_EQ(echo(*client, 1), R"({"id":1,"ok":7})");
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
  // Nothing outside the connection tells that its reader waits for room for good (the room
  // never comes, as the client never reads), so a count that held still over a window of
  // 300 ms is taken for it: a reader that went on would take all of what was sent, past the
  // bound below.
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

// A large call's bytes are charged once at a time: as the text being read and queued, then as
// its parsed params, never both (the parse uses the text up), so the budget's peak stays near
// one copy of the text.
TEST_F(DoorTest, ALargeCallIsChargedAsItsTextOrItsParamsNeverBoth) {
  auto memory = std::make_shared<MemoryBudget>();
  start({}, memory);
  auto client = open_client();
  ASSERT_TRUE(client);
  int answered = 0;
  for (const std::size_t size : {std::size_t{4} << 20, std::size_t{12} << 20}) {
    const std::size_t before = memory->peak();
    client->write(asio::buffer(padded_info_call(answered + 1, size)));
    beast::flat_buffer buffer;
    client->read(buffer);
    ++answered;
    EXPECT_EQ(*service_->infos, answered);
    // The read buffer's last growth and the pieces around it are all that comes on top.
    const std::size_t most = size + ws::kGrowthStep + 4 * ws::kReadPiece;
    EXPECT_LE(memory->peak(), std::max(before, most)) << size << "-byte call";
  }
}

// A message of the largest size, in one frame or in fragments of a megabyte as the engine sends
// its answers: its buffer grows by pieces that stay where they are (doubling up to the bytes a
// frame announced), so what it read is copied once, when the pieces are joined, and it holds no
// more room past the message's end than the bytes of one step of growth.
TEST_F(DoorTest, ALargeMessageIsCopiedOnceWhileItsBufferGrows) {
  const std::string call = padded_info_call(1, ws::kMaxIncomingMessage - 200);
  struct Case {
    const char* name;
    std::shared_ptr<const std::string> wire;
    std::size_t most_room;
  };
  const Case cases[] = {
      {"one frame", client_text_frame(call), 4 * ws::kReadPiece},
      {"fragments", client_text_fragments(call, ws::kMaxUnfragmentedText), ws::kGrowthStep},
  };
  auto memory = std::make_shared<MemoryBudget>();
  start({}, memory);
  // In order of their bounds on the budget's peak, which is the most of all the messages so far.
  for (const Case& c : cases) {
    Peers peers([this](asio::io_context& io) { return open_client(io); });
    ASSERT_TRUE(peers.add({c.wire}, true)) << c.name;
    const std::size_t copies_before = ws::read_buffer_copies();
    peers.start();
    ASSERT_TRUE(eventually([&] { return peers.answers() == 1; })) << c.name;
    // Growing in place moved what it had read at every growth: 8 times from one piece to
    // 16 MiB by doubling, 20 by a megabyte at a time.
    const std::size_t copies = ws::read_buffer_copies() - copies_before;
    EXPECT_LE(copies, 1u) << c.name;
    EXPECT_LE(memory->peak(), call.size() + c.most_room) << c.name << ": " << copies << " copies";
    peers.finish();
  }
}

// Connections that each keep to their own bounds but never read their answers, each sending
// texts of nearly the largest size: another connection is answered while they are held back
// past the budget's bound, every text is handled in the end, and what they held is given back
// once they end (the bystander keeps the room of its next read). Returns the budget's peak.
std::size_t DoorTest::crowd_that_never_reads(std::shared_ptr<MemoryBudget> memory) {
  constexpr int kCrowd = 16;
  constexpr int kTexts = 4;
  start({}, memory);
  auto bystander = open_client();
  EXPECT_TRUE(bystander);
  if (!bystander) return 0;

  std::vector<std::shared_ptr<const std::string>> texts;
  for (int t = 0; t < kTexts; ++t) {
    texts.push_back(client_text_frame(padded_info_call(t, ws::kMaxIncomingMessage - 200)));
  }
  Peers crowd([this](asio::io_context& io) { return open_client(io); });
  for (int c = 0; c < kCrowd; ++c) EXPECT_TRUE(crowd.add(texts, false));
  // The shares are those of the whole crowd: the server opens each connection's account just
  // after its handshake answer, which the client may have read before.
  EXPECT_TRUE(all_accounts_open(*memory, kCrowd + 1)) << memory->accounts();
  crowd.start();

  EXPECT_TRUE(eventually([&] { return memory->held() >= memory->bound(); })) << memory->held();
  EXPECT_EQ(echo_within(*bystander, 1, kCrowdLimit), R"({"id":1,"ok":7})");
  EXPECT_LT(*service_->infos, kCrowd * kTexts) << "the crowd was through before the answer";

  // Held back, not refused: every text is taken in and handled in the end.
  EXPECT_TRUE(
      eventually([&] { return *service_->infos == kCrowd * kTexts; }, std::chrono::seconds(240)))
      << *service_->infos << " of " << kCrowd * kTexts;
  EXPECT_EQ(echo_within(*bystander, 2, kCrowdLimit), R"({"id":2,"ok":7})");

  crowd.finish();
  EXPECT_TRUE(eventually(
      [&] { return memory->held() == ws::kReadPiece && memory->accounts() == 1; }, kCrowdLimit))
      << memory->held() << " bytes held by " << memory->accounts() << " accounts";
  return memory->peak();
}

TEST_F(DoorTest, ACrowdThatNeverReadsStaysWithinTheEnginesMemoryBound) {
  constexpr std::size_t kBound = 32 * 1024 * 1024;
  const std::size_t peak = crowd_that_never_reads(std::make_shared<MemoryBudget>(kBound));
  // Past the bound only connections within their share read on, and one finishes its message
  // on the overdraft (memory_budget.h).
  EXPECT_GE(peak, kBound);
  const std::size_t most = 2 * kBound + 17 * ws::kReadPiece + ws::kMaxIncomingMessage;
  EXPECT_LE(peak, most);
}

// With the engine's own budget, everything the connections hold, buffers' room included, stays
// under the engine's bound all along.
TEST_F(DoorTest, TheEnginesBudgetKeepsACrowdThatNeverReadsUnderItsBound) {
  const std::size_t peak = crowd_that_never_reads(std::make_shared<MemoryBudget>());
  EXPECT_GE(peak, kPauseHeldBytes);
  EXPECT_LT(peak, kMaxHeldBytes);
}

// Every connection in the middle of a message larger than its share: one at a time finishes.
TEST_F(DoorTest, ACrowdOfLargeMessagesPastTheBoundIsAnsweredInTurn) {
  constexpr std::size_t kBound = 4 * 1024 * 1024;
  constexpr int kCrowd = 6;
  auto memory = std::make_shared<MemoryBudget>(kBound);
  start({}, memory);
  Peers crowd([this](asio::io_context& io) { return open_client(io); });
  for (int c = 0; c < kCrowd; ++c) {
    ASSERT_TRUE(crowd.add({client_text_frame(padded_info_call(c, 3 * 1024 * 1024))}, true));
  }
  crowd.start();
  EXPECT_TRUE(eventually([&] { return crowd.answers() == kCrowd; }, std::chrono::seconds(60)))
      << crowd.answers() << " of " << kCrowd << " answered";
}

// A crowd that asks for large answers and never reads them: past the engine's bound each
// connection holding unsent answers over its share takes no more calls, so what they hold stays
// under the bound, and another connection is answered meanwhile.
TEST_F(DoorTest, ACrowdThatNeverReadsItsLargeAnswersStaysUnderTheEnginesBound) {
  constexpr int kCrowd = 64;
  constexpr int kCalls = 32;
  auto memory = std::make_shared<MemoryBudget>();
  start({}, memory);
  auto bystander = open_client();
  ASSERT_TRUE(bystander);

  std::string calls;
  for (int c = 0; c < kCalls; ++c) {
    calls += R"({"id":)" + std::to_string(c) + R"(,"method":"Big","params":1048576})" + "\n";
  }
  const auto text = client_text_frame(calls);
  Peers crowd([this](asio::io_context& io) { return open_client(io); });
  for (int c = 0; c < kCrowd; ++c) ASSERT_TRUE(crowd.add({text}, false));
  crowd.start();
  ASSERT_TRUE(eventually([&] { return memory->held() >= memory->bound(); }, kCrowdLimit))
      << memory->held();
  // Held back on their answers, the crowd stops taking calls.
  EXPECT_TRUE(eventually([&] { return memory->paused() >= kCrowd / 2; }, kCrowdLimit))
      << memory->paused();

  EXPECT_EQ(echo_within(*bystander, 1, kCrowdLimit), R"({"id":1,"ok":7})");
  EXPECT_LT(*service_->calls, kCrowd * kCalls);
  EXPECT_LT(memory->peak(), kMaxHeldBytes);

  crowd.finish();
  EXPECT_TRUE(eventually(
      [&] { return memory->held() == ws::kReadPiece && memory->accounts() == 1; }, kCrowdLimit))
      << memory->held() << " bytes held by " << memory->accounts() << " accounts";
}

// A crowd whose calls wait on a handler that does not answer: each call is charged while it
// waits, so past the bound the crowd stops taking calls in, and another connection is answered.
TEST_F(DoorTest, ACrowdOfCallsThatWaitIsHeldBackByTheBudget) {
  constexpr std::size_t kBound = 16 * 1024 * 1024;
  constexpr int kCrowd = 16;
  constexpr int kCalls = 1000;
  auto memory = std::make_shared<MemoryBudget>(kBound);
  start({}, memory);
  auto bystander = open_client();
  ASSERT_TRUE(bystander);

  std::string calls;
  for (int c = 0; c < kCalls; ++c) {
    calls += R"({"id":)" + std::to_string(c) + R"(,"method":"Hang"})" + "\n";
  }
  const auto text = client_text_frame(calls);
  Peers crowd([this](asio::io_context& io) { return open_client(io); });
  for (int c = 0; c < kCrowd; ++c) ASSERT_TRUE(crowd.add({text}, false));
  ASSERT_TRUE(all_accounts_open(*memory, kCrowd + 1)) << memory->accounts();
  crowd.start();
  // Those that took all their calls in before the bound was reached wait on their handlers.
  ASSERT_TRUE(eventually([&] { return memory->paused() >= kCrowd / 2; }))
      << memory->paused() << " paused, held " << memory->held() << ", started "
      << *service_->hangs_started << ", dropped " << *service_->hangs_dropped << ", accounts "
      << memory->accounts() << ", peak " << memory->peak();

  EXPECT_EQ(echo_within(*bystander, 1, kCrowdLimit), R"({"id":1,"ok":7})");
  EXPECT_GE(memory->held(), kBound);
  EXPECT_LT(*service_->hangs_started, kCrowd * kCalls);
  // Past the bound each takes calls in only within its share (memory_budget.h).
  EXPECT_LE(memory->peak(), 2 * kBound + 2 * kCrowd * server::kCallBytes);

  crowd.finish();
  EXPECT_TRUE(eventually(
      [&] { return memory->held() == ws::kReadPiece && memory->accounts() == 1; }, kCrowdLimit))
      << memory->held() << " bytes held by " << memory->accounts() << " accounts";
}

// Many small answers ready at once share socket writes: what those writes held is given back
// once written, to the byte.
TEST_F(DoorTest, AnswersThatShareAWriteGiveBackWhatTheyHeld) {
  auto memory = std::make_shared<MemoryBudget>();
  start({}, memory);
  constexpr int kCalls = 400;
  std::string calls;
  for (int c = 0; c < kCalls; ++c) {
    calls += R"({"id":)" + std::to_string(c) + R"(,"method":"Echo","params":")" +
             std::string(std::size_t(c % 9) * 50, 'e') + "\"}\n";
  }
  const std::size_t shared_before = ws::shared_writes();
  Peers peers([this](asio::io_context& io) { return open_client(io); });
  ASSERT_TRUE(peers.add({client_text_frame(calls)}, true));
  peers.start();
  ASSERT_TRUE(eventually([&] { return peers.answers() == kCalls; })) << peers.answers();
  // Answers were ready together: some of them went out in one write.
  EXPECT_GT(ws::shared_writes(), shared_before);
  EXPECT_TRUE(eventually(
      [&] { return memory->held() == ws::kReadPiece && memory->accounts() == 1; }, kCrowdLimit))
      << memory->held() << " bytes held by " << memory->accounts() << " accounts";
}

// One connection holds more than the whole bound in answers it never reads: the others' calls,
// small and not so small, go on.
TEST_F(DoorTest, AConnectionStuckOnItsAnswersDoesNotHoldUpTheOthers) {
  constexpr std::size_t kBound = 4 * 1024 * 1024;
  auto memory = std::make_shared<MemoryBudget>(kBound);
  start({}, memory);
  auto bystander = open_client();
  ASSERT_TRUE(bystander);

  std::string calls;
  for (int c = 0; c < 64; ++c) {
    calls += R"({"id":)" + std::to_string(c) + R"(,"method":"Big","params":1048576})" + "\n";
  }
  Peers stuck([this](asio::io_context& io) { return open_client(io); });
  ASSERT_TRUE(stuck.add({client_text_frame(calls)}, false));
  stuck.start();
  ASSERT_TRUE(eventually([&] { return memory->held() > kBound; })) << memory->held();

  EXPECT_EQ(echo_within(*bystander, 1, kCrowdLimit), R"({"id":1,"ok":7})");
  Peers others([this](asio::io_context& io) { return open_client(io); });
  constexpr int kOthers = 4;
  for (int c = 0; c < kOthers; ++c) {
    ASSERT_TRUE(others.add({client_text_frame(padded_info_call(c, 256 * 1024))}, true));
  }
  others.start();
  EXPECT_TRUE(eventually([&] { return others.answers() == kOthers; }, std::chrono::seconds(30)))
      << others.answers() << " of " << kOthers << " answered";
  // The kernel takes some of the stuck answers as its socket buffers grow, and the connection
  // then takes its next call: what it holds swings about the bound, and comes back above it.
  EXPECT_TRUE(eventually([&] { return memory->held() > kBound; }))
      << memory->held() << ": the stuck connection no longer holds its answers";
}

}  // namespace
}  // namespace rovedizi::rpc

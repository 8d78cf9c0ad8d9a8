#include "sync/socket/driver.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "registry/testing/log_capture.h"
#include "sync/socket/testing/servers.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::sync::socket {
namespace {

using namespace testing;
using registry::testing::LogCapture;
using std::chrono::milliseconds;

constexpr const char* kWriteWarning = "socket write failed or stopped progressing; reconnecting";
constexpr const char* kReadWarning = "socket read failed or silent past lease; reconnecting";
constexpr const char* kConsumerWarning = "socket consumer closed or stalled; reconnecting";

DialedSocket dial(asio::io_context& io, std::uint16_t port) {
  auto result = util::testing::run_until_complete(
      io, connect_with_timeout("ws://127.0.0.1:" + std::to_string(port) + "/"));
  EXPECT_TRUE(result) << result.error().display();
  return std::move(*result);
}

// A started driver: the session's ends of the two queues and whether the driver has ended.
struct Running {
  rpc::QueueSender<std::string> out;
  rpc::QueueReceiver<std::string> in;
  std::shared_ptr<bool> ended = std::make_shared<bool>(false);
};

Running start(asio::io_context& io, DialedSocket socket, Decode decode, milliseconds ping,
              milliseconds lease, std::size_t in_capacity = 64) {
  auto [out_send, out_recv] = rpc::make_queue<std::string>(io.get_executor(), 64);
  auto [in_send, in_recv] = rpc::make_queue<std::string>(io.get_executor(), in_capacity);
  Running running{std::move(out_send), std::move(in_recv)};
  asio::co_spawn(io,
                 run(std::move(socket), std::move(out_recv), std::move(in_send), encode_binary,
                     std::move(decode), ping, lease),
                 [ended = running.ended](std::exception_ptr) { *ended = true; });
  return running;
}

// Runs `io` until `done` holds (at most a minute).
template <class Pred>
bool run_until(asio::io_context& io, Pred done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  io.restart();
  while (!done() && std::chrono::steady_clock::now() < limit) io.run_one_for(milliseconds(10));
  return done();
}

TEST(Codecs, TextDropsOnlyAnExactPongAndBinaryDropsEveryText) {
  using K = WsMessage::Kind;
  EXPECT_EQ(decode_text({K::Text, "pong"}), std::nullopt);
  EXPECT_EQ(decode_text({K::Text, "pong "}), "pong ");
  EXPECT_EQ(decode_text({K::Text, "PONG"}), "PONG");
  EXPECT_EQ(decode_text({K::Binary, "x"}), std::nullopt);
  EXPECT_EQ(decode_binary({K::Text, "x"}), std::nullopt);
  EXPECT_EQ(decode_binary({K::Binary, "x"}), "x");
  EXPECT_EQ(decode_binary({K::Ping, ""}), std::nullopt);
}

// The server records the client's raw frames.
struct FrameLog {
  std::vector<Frame> frames;
  std::vector<std::chrono::steady_clock::time_point> at;
};

Listener::Session recording(std::shared_ptr<FrameLog> log) {
  return [log](tcp::socket s) -> asio::awaitable<void> {
    auto ws = co_await accept_ws(std::move(s));
    for (;;) {
      try {
        auto frame = co_await read_frame(ws->next_layer());
        log->frames.push_back(std::move(frame));
        log->at.push_back(std::chrono::steady_clock::now());
      } catch (const std::exception&) {
        co_return;
      }
    }
  };
}

TEST(Driver, LongMessagesLeaveAs4096ByteFragments) {
  asio::io_context io;
  auto log = std::make_shared<FrameLog>();
  Listener server(io, recording(log));
  auto running = start(io, dial(io, server.port()), decode_binary, milliseconds(3'600'000),
                       milliseconds(3'600'000));
  std::string exact(16384, 'a');
  std::string longer(16385, 'b');
  ASSERT_TRUE(running.out.try_send(exact));
  ASSERT_TRUE(running.out.try_send(longer));
  ASSERT_TRUE(run_until(io, [&] { return log->frames.size() >= 6; }));
  ASSERT_EQ(log->frames.size(), 6u);
  EXPECT_EQ(log->frames[0].opcode, 2);
  EXPECT_TRUE(log->frames[0].fin);
  EXPECT_EQ(log->frames[0].payload.size(), 16384u);
  const std::size_t sizes[] = {4096, 4096, 4096, 4096, 1};
  for (std::size_t i = 0; i < 5; ++i) {
    const Frame& f = log->frames[1 + i];
    EXPECT_EQ(f.opcode, i == 0 ? 2 : 0) << i;
    EXPECT_EQ(f.fin, i == 4) << i;
    EXPECT_EQ(f.payload.size(), sizes[i]) << i;
  }
}

// The server reads nothing until `gate` is set, then records the client's raw frames.
Listener::Session gated_recording(std::shared_ptr<FrameLog> log, std::shared_ptr<bool> gate) {
  return [log, gate](tcp::socket s) -> asio::awaitable<void> {
    auto ws = co_await accept_ws(std::move(s));
    asio::steady_timer poll(ws->get_executor());
    while (!*gate) {
      poll.expires_after(milliseconds(1));
      co_await poll.async_wait(asio::use_awaitable);
    }
    for (;;) {
      try {
        log->frames.push_back(co_await read_frame(ws->next_layer()));
      } catch (const std::exception&) {
        co_return;
      }
    }
  };
}

// A ping that falls due while an item is being sent goes out right after that send, not after
// every item still queued behind it.
TEST(Driver, APingDueDuringASendGoesOutRightAfterItThoughItemsKeepComing) {
  asio::io_context io;
  auto log = std::make_shared<FrameLog>();
  auto gate = std::make_shared<bool>(false);
  Listener server(io, gated_recording(log, gate));
  DialedSocket socket = dial(io, server.port());
  const ProgressPtr progress = socket.progress;
  auto running =
      start(io, std::move(socket), decode_binary, milliseconds(1), milliseconds(3'600'000));
  // More than the socket's buffers hold, all queued before the first send.
  constexpr std::size_t kItems = 32;
  for (std::size_t i = 0; i < kItems; ++i) {
    std::string item(512 * 1024, 'x');
    ASSERT_TRUE(running.out.try_send(item));
  }
  // A send waits for the socket: the ping falls due behind it.
  ASSERT_TRUE(run_until(io, [&] { return progress->write_waited; }));
  *gate = true;
  std::size_t items_before_ping = 0;
  std::size_t items = 0;
  bool pinged = false;
  ASSERT_TRUE(run_until(io, [&] {
    for (; !pinged && items_before_ping < log->frames.size(); ++items_before_ping) {
      const Frame& f = log->frames[items_before_ping];
      if (f.opcode == 1 && f.payload == "ping") pinged = true;
    }
    items = 0;
    for (const Frame& f : log->frames) items += f.opcode == 2;
    return pinged && items == kItems;
  }));
  std::size_t starts_before_ping = 0;
  for (std::size_t i = 0; i + 1 < items_before_ping; ++i) {
    starts_before_ping += log->frames[i].opcode == 2;
  }
  EXPECT_LT(starts_before_ping, kItems);
}

TEST(Driver, SendsPingTextsEveryIntervalAndASilentServerEndsItByTheReadLease) {
  const LogCapture logs;
  asio::io_context io;
  auto log = std::make_shared<FrameLog>();
  Listener server(io, recording(log));
  const auto started = std::chrono::steady_clock::now();
  auto running =
      start(io, dial(io, server.port()), decode_binary, milliseconds(60), milliseconds(1000));
  ASSERT_TRUE(run_until(io, [&] { return *running.ended; }));
  // Nothing was read for the lease although pings kept going out.
  EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(1000));
  EXPECT_EQ(logs.count(kReadWarning), 1u);
  EXPECT_EQ(logs.count(kWriteWarning), 0u);
  ASSERT_GE(log->frames.size(), 2u);
  for (std::size_t i = 0; i < log->frames.size(); ++i) {
    EXPECT_EQ(log->frames[i].opcode, 1);
    EXPECT_EQ(log->frames[i].payload, "ping");
  }
  // The session sees its incoming queue close.
  auto next = util::testing::run_until_complete(io, running.in.receive());
  EXPECT_FALSE(next);
}

// A server that sends `text` every 20 ms for `count` times (forever when 0) and never reads.
Listener::Session chatty(std::string text, int count) {
  return [text, count](tcp::socket s) -> asio::awaitable<void> {
    auto ws = co_await accept_ws(std::move(s));
    ws->text(true);
    asio::steady_timer tick(ws->get_executor());
    for (int i = 0; count == 0 || i < count; ++i) {
      tick.expires_after(milliseconds(20));
      co_await tick.async_wait(asio::use_awaitable);
      auto [ec, n] =
          co_await ws->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
    tick.expires_after(std::chrono::seconds(60));
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  };
}

TEST(Driver, PongsKeepTheLeaseAliveThoughTheDecoderDropsThem) {
  const LogCapture logs;
  asio::io_context io;
  Listener server(io, chatty("pong", 40));  // 800 ms of answers, then silence
  const auto started = std::chrono::steady_clock::now();
  // A lease far longer than the answers' spacing, so that no stall of a loaded machine ends it
  // while they come.
  auto running =
      start(io, dial(io, server.port()), decode_text, milliseconds(100), milliseconds(1500));
  ASSERT_TRUE(run_until(io, [&] { return *running.ended; }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(800));
  EXPECT_EQ(logs.count(kReadWarning), 1u);
  EXPECT_EQ(running.in.queued(), 0u);
}

TEST(Driver, ASendThatMakesNoProgressEndsItWithTheWriteWarning) {
  const LogCapture logs;
  asio::io_context io;
  Listener server(io, chatty("x", 0));  // keeps the read side alive, never reads
  auto running = start(
      io, dial(io, server.port()), [](WsMessage) { return std::nullopt; }, milliseconds(3'600'000),
      milliseconds(400));
  const std::string big(1 << 20, 'z');
  ASSERT_TRUE(run_until(io, [&] {
    // Keep a few megabytes queued; copy only when there is room, so the loop stays cheap.
    while (running.out.queued() < 4) {
      std::string copy = big;
      if (!running.out.try_send(copy)) break;
    }
    return *running.ended;
  }));
  EXPECT_EQ(logs.count(kWriteWarning), 1u);
  EXPECT_EQ(logs.count(kReadWarning), 0u);
}

TEST(Driver, ASessionThatStopsTakingEndsItWithTheConsumerWarning) {
  const LogCapture logs;
  asio::io_context io;
  Listener server(io, chatty("news", 0));
  auto running = start(io, dial(io, server.port()), decode_text, milliseconds(3'600'000),
                       milliseconds(300), 1);
  ASSERT_TRUE(run_until(io, [&] { return *running.ended; }));
  EXPECT_EQ(logs.count(kConsumerWarning), 1u);
}

// A branch that throws (here the session's decoder, on the server's first message) ends this
// connection alone, with one line naming the branch and what it threw.
TEST(Driver, ABranchThatThrowsEndsTheConnectionWithALogLine) {
  const LogCapture logs;
  asio::io_context io;
  Listener server(io, chatty("news", 0));
  Decode throwing = [](WsMessage) -> std::optional<std::string> {
    throw std::length_error("decoder gave up");
  };
  auto running = start(io, dial(io, server.port()), throwing, milliseconds(3'600'000),
                       milliseconds(3'600'000));
  ASSERT_TRUE(run_until(io, [&] { return *running.ended; }));
  EXPECT_EQ(logs.count("util: task sync socket branch failed: decoder gave up"), 1u);
}

TEST(Driver, EndsWithoutAWarningWhenTheSessionLetsGoOrTheServerCloses) {
  for (int variant = 0; variant < 3; ++variant) {
    const LogCapture logs;
    asio::io_context io;
    Listener server(io, variant == 2
                            ? Listener::Session([](tcp::socket s) -> asio::awaitable<void> {
                                auto ws = co_await accept_ws(std::move(s));
                                co_await ws->async_close(websocket::close_code::normal,
                                                         asio::as_tuple(asio::use_awaitable));
                              })
                            : Listener::Session(echo_session));
    auto running = start(io, dial(io, server.port()), decode_binary, milliseconds(3'600'000),
                         milliseconds(3'600'000));
    if (variant == 0) running.out.reset();
    if (variant == 1) running.in.reset();
    ASSERT_TRUE(run_until(io, [&] { return *running.ended; })) << variant;
    EXPECT_EQ(logs.count("socket "), 0u) << variant;
  }
}

// A server that sends "before", then one binary message made of frames of the given sizes,
// then "after", and waits.
Listener::Session framed(std::vector<std::size_t> frames) {
  return [frames](tcp::socket s) -> asio::awaitable<void> {
    auto ws = co_await accept_ws(std::move(s));
    ws->binary(true);
    ws->auto_fragment(false);
    const std::string chunk(16 * 1024 * 1024 + 1, 'm');
    auto as_tuple = asio::as_tuple(asio::use_awaitable);
    co_await ws->async_write(asio::buffer(std::string("before")), as_tuple);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const bool last = i + 1 == frames.size();
      auto [ec, n] =
          co_await ws->async_write_some(last, asio::buffer(chunk.data(), frames[i]), as_tuple);
      if (ec) co_return;
    }
    co_await ws->async_write(asio::buffer(std::string("after")), as_tuple);
    asio::steady_timer hold(ws->get_executor(), std::chrono::seconds(60));
    co_await hold.async_wait(as_tuple);
  };
}

TEST(Driver, AFramePastSixteenMebibytesOrAMessagePastSixtyFourFailsTheRead) {
  constexpr std::size_t MiB = 1024 * 1024;
  struct Case {
    const char* name;
    std::vector<std::size_t> frames;
    bool delivered;
  } cases[] = {
      {"one frame at the frame bound", {16 * MiB}, true},
      {"one frame a byte past it", {16 * MiB + 1}, false},
      {"frames at the bound in a longer message", {16 * MiB, 16 * MiB, 1}, true},
      {"a later frame past the bound", {1, 16 * MiB + 1}, false},
      {"a message at the message bound", {16 * MiB, 16 * MiB, 16 * MiB, 16 * MiB}, true},
      {"a message a byte past it", {16 * MiB, 16 * MiB, 16 * MiB, 16 * MiB, 1}, false},
  };
  for (const Case& c : cases) {
    const LogCapture logs;
    asio::io_context io;
    Listener server(io, framed(c.frames));
    auto running = start(io, dial(io, server.port()), decode_binary, milliseconds(3'600'000),
                         milliseconds(3'600'000));
    std::vector<std::string> got;
    ASSERT_TRUE(run_until(io, [&] {
      while (auto item = running.in.try_receive()) got.push_back(std::move(*item));
      return *running.ended || (got.size() == 3 && got.back() == "after");
    })) << c.name;
    std::size_t size = 0;
    for (std::size_t frame : c.frames) size += frame;
    // What came before the refused message was handed over; the refused one ends the socket.
    ASSERT_EQ(got.size(), c.delivered ? 3u : 1u) << c.name;
    EXPECT_EQ(got[0], "before") << c.name;
    if (c.delivered) {
      EXPECT_EQ(got[1].size(), size) << c.name;
    }
    EXPECT_EQ(*running.ended, !c.delivered) << c.name;
    EXPECT_EQ(logs.count(kReadWarning), c.delivered ? 0u : 1u) << c.name;
  }
}

// One unmasked server frame as it goes on the wire; `announced` is the length its header
// names, which may differ from the payload that follows it.
std::string server_frame(int opcode, bool fin, std::string_view payload,
                         std::optional<std::uint64_t> announced = std::nullopt) {
  const std::uint64_t length = announced.value_or(payload.size());
  std::string out;
  out += char((fin ? 0x80 : 0) | opcode);
  if (length < 126) {
    out += char(length);
  } else if (length < 65536) {
    out += char(126);
    out += char(length >> 8);
    out += char(length & 0xff);
  } else {
    out += char(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += char((length >> shift) & 0xff);
  }
  out += payload;
  return out;
}

// A server that writes `bytes` (frames made by server_frame) on the upgraded connection in one
// write, and waits.
Listener::Session raw_frames(std::string bytes) {
  return [bytes](tcp::socket s) -> asio::awaitable<void> {
    auto ws = co_await accept_ws(std::move(s));
    auto as_tuple = asio::as_tuple(asio::use_awaitable);
    co_await asio::async_write(ws->next_layer(), asio::buffer(bytes), as_tuple);
    asio::steady_timer hold(ws->get_executor(), std::chrono::seconds(60));
    co_await hold.async_wait(as_tuple);
  };
}

// A message in thousands of small continuation frames, empty ones among them, with pings and
// pongs between its frames, all arriving at once: it is handed over whole, as one message, in
// order with the messages around it.
TEST(Driver, AMessageInManyFramesWithControlFramesBetweenThemArrivesWholeAndAlone) {
  const LogCapture logs;
  constexpr int kBinary = 2, kContinuation = 0, kPing = 9, kPong = 10;
  std::string wire = server_frame(kBinary, true, "before");
  std::string whole = "a0";
  wire += server_frame(kBinary, false, "a0");
  wire += server_frame(kPing, true, "p");
  wire += server_frame(kContinuation, false, "");
  for (int i = 1; i <= 3000; ++i) {
    const std::string piece = std::to_string(i) + std::string(i % 7, '.');
    whole += piece;
    wire += server_frame(kContinuation, false, piece);
    if (i % 100 == 0) wire += server_frame(i % 200 == 0 ? kPong : kPing, true, "x");
  }
  wire += server_frame(kContinuation, true, "end");
  whole += "end";
  wire += server_frame(kBinary, true, "second");
  wire += server_frame(kBinary, false, "") + server_frame(kContinuation, true, "");
  wire += server_frame(kBinary, true, "after");

  asio::io_context io;
  Listener server(io, raw_frames(wire));
  auto running = start(io, dial(io, server.port()), decode_binary, milliseconds(3'600'000),
                       milliseconds(3'600'000));
  std::vector<std::string> got;
  ASSERT_TRUE(run_until(io, [&] {
    while (auto item = running.in.try_receive()) got.push_back(std::move(*item));
    return *running.ended || (!got.empty() && got.back() == "after");
  }));
  EXPECT_EQ(got, (std::vector<std::string>{"before", whole, "second", "", "after"}));
  EXPECT_FALSE(*running.ended);
  EXPECT_EQ(logs.count(kReadWarning), 0u);
}

// A frame whose header announces more than 16 MiB ends the socket with the read warning as soon
// as the header is in, without waiting for a payload that never comes; so does one whose
// announced length would take its message past 64 MiB. What came before was handed over.
TEST(Driver, AFrameHeaderPastTheBoundEndsTheSocketBeforeItsPayload) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  struct Case {
    const char* name;
    std::string wire;
  };
  const std::string start_of_message = server_frame(2, false, "0123456789");
  const Case cases[] = {
      {"a first frame a byte past the frame bound", server_frame(2, true, "", 16 * MiB + 1)},
      {"a first frame naming the largest length", server_frame(2, true, "", ~0ull >> 1)},
      {"a continuation a byte past the frame bound",
       start_of_message + server_frame(0, true, "", 16 * MiB + 1)},
      {"a continuation naming the largest length",
       start_of_message + server_frame(0, false, "", ~0ull >> 1)},
      {"a text past the frame bound", server_frame(1, true, "", 16 * MiB + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LogCapture logs;
    asio::io_context io;
    Listener server(io, raw_frames(server_frame(2, true, "before") + c.wire));
    auto running = start(io, dial(io, server.port()), decode_binary, milliseconds(3'600'000),
                         milliseconds(3'600'000));
    std::vector<std::string> got;
    ASSERT_TRUE(run_until(io, [&] {
      while (auto item = running.in.try_receive()) got.push_back(std::move(*item));
      return *running.ended;
    }));
    EXPECT_EQ(got, std::vector<std::string>{"before"});
    EXPECT_EQ(logs.count(kReadWarning), 1u);
  }
}

TEST(Driver, EchoesItemsBothWays) {
  asio::io_context io;
  Listener server(io, echo_session);
  auto running = start(io, dial(io, server.port()), decode_binary, milliseconds(3'600'000),
                       milliseconds(3'600'000));
  std::string hello = "hello";
  ASSERT_TRUE(running.out.try_send(hello));
  auto back = util::testing::run_until_complete(io, running.in.receive());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "hello");
}

}  // namespace
}  // namespace rovedizi::sync::socket

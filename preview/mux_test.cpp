/*
 * Exercises the stream multiplexer, its byte-stream transport and its in-memory pipe by running
 * coroutine scenarios against them. One fixture joins two multiplexers through logged frame pipes,
 * so a test can drive real streams and then inspect the frames that passed; another leaves one
 * side to the test, which writes frames by hand and watches how the connection reacts. Behind both
 * stands a loopback echo server, reached through a connector that records the services asked for.
 * Because a protocol fault ends a connection without reporting a reason, these tests judge by
 * ended(), stream_count() and the logs, awaiting a condition where background tasks must first
 * run. When done, a fixture's connections are stopped and its acceptor closed, which lets the
 * accept loop return.
 */
#include "preview/mux.h"

#include <sys/socket.h>

#include <algorithm>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "preview/testing/run_scenario.h"
#include "util/as_tuple.h"
#include "util/notifier.h"

namespace rovedizi::preview {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using util::kTuple;

// ASSERT_* cannot return from a coroutine: this fails the test and ends the scenario.
#define CO_ASSERT(condition)                           \
  do {                                                 \
    if (!(condition)) {                                \
      ADD_FAILURE() << "failed: " #condition;          \
      throw std::runtime_error("failed: " #condition); \
    }                                                  \
  } while (0)

using testing::run_scenario;

// One direction of an in-memory frame channel.
struct Pipe {
  explicit Pipe(asio::any_io_executor executor) : ready(executor) {}
  std::deque<std::string> frames;
  // Set by the sending transport's destructor; frames queued before that can still be popped.
  bool closed = false;
  util::Notifier ready;
  // Kept apart from `frames`, which pop() empties, so a test can still examine traffic the other
  // side has consumed.
  std::vector<std::string> log;  // every frame that passed

  void push(std::string frame) {
    // The log's copy has to be taken before the next line moves the frame away.
    log.push_back(frame);
    frames.push_back(std::move(frame));
    ready.notify_all();
  }
  // Queued frames take precedence over `closed`: with two frames queued on a closed pipe, two
  // calls return them and the third returns nullopt. The loop tests both conditions again after
  // each wake, since notify_all only says that something changed.
  asio::awaitable<std::optional<std::string>> pop() {
    while (frames.empty() && !closed) co_await ready.wait();
    if (frames.empty()) co_return std::nullopt;
    std::string frame = std::move(frames.front());
    frames.pop_front();
    co_return frame;
  }
};

// The pipe's one failure.
struct PipeClosed {};
std::string to_string(const PipeClosed&) {
  return "closed";
}

// Both directions fail with this one value. It uses the Carrier case, so the `io` field stays
// empty and the pipe's own error is what gets kept.
std::unexpected<TransportError> pipe_closed() {
  return std::unexpected(
      TransportError{TransportError::Case::Carrier, {}, util::KeptError(PipeClosed{})});
}

// Two of these with the pipes swapped make one link: one's `out` is the other's `in`. The pipes
// are shared, so their logs outlast the transports.
class PipeTransport : public FrameTransport {
 public:
  PipeTransport(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  // Closes just the outgoing pipe; the incoming one is closed by the transport at the far end. The
  // notification matters because a pop() already waiting on an empty pipe would otherwise not look
  // at `closed` again.
  ~PipeTransport() override {
    out_->closed = true;
    out_->ready.notify_all();
  }
  // Completes without waiting, as the pipe has no size limit. Any holding back that a test sees
  // therefore comes from the multiplexer's own windows and not from this transport.
  asio::awaitable<std::expected<void, TransportError>> send(std::string frame) override {
    if (out_->closed) co_return pipe_closed();
    out_->push(std::move(frame));
    co_return std::expected<void, TransportError>{};
  }
  asio::awaitable<std::expected<std::string, TransportError>> recv() override {
    auto frame = co_await in_->pop();
    if (!frame) co_return pipe_closed();
    co_return std::move(*frame);
  }

 private:
  std::shared_ptr<Pipe> in_, out_;
};

// The test connector's refusal: no such service, or the socket's error.
struct ConnectRefusal {
  boost::system::error_code socket;  // none: no such service
};
// A default error_code tests false, so ConnectRefusal{} reads as "no such service" while a failed
// connect gives the system's message.
std::string to_string(const ConnectRefusal& refusal) {
  return refusal.socket ? refusal.socket.message() : "no such service";
}

// Connects every service to one loopback server, recording the ids asked for; "refused"
// fails.
class TestConnector : public ServiceConnector {
 public:
  explicit TestConnector(tcp::endpoint target) : target_(target) {}
  // Filled in call order before the refusal is decided, so refused services are listed too.
  std::vector<std::string> asked;
  asio::awaitable<std::expected<Socket, util::KeptError>> connect_for_device(
      std::optional<std::string>, std::string service) override {
    asked.push_back(service);
    // Decided before a socket exists, so the refusal does not depend on provoking a network error.
    if (service == "refused") co_return std::unexpected(util::KeptError(ConnectRefusal{}));
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [error] = co_await socket.async_connect(target_, kTuple);
    if (error) co_return std::unexpected(util::KeptError(ConnectRefusal{error}));
    co_return std::move(socket);
  }

 private:
  tcp::endpoint target_;
};

// Echoes every connection's bytes; at the end of its input it ends its own side.
asio::awaitable<void> echo_server(std::shared_ptr<tcp::acceptor> acceptor) {
  // Runs until an accept fails, which closing the acceptor brings about. The shared pointer held
  // as a parameter keeps the acceptor alive while the loop is suspended on it.
  for (;;) {
    auto [error, socket] = co_await acceptor->async_accept(kTuple);
    if (error) co_return;
    // One coroutine per connection, so a slow stream does not hold up the next accept. The socket
    // is passed as a parameter, not captured: the lambda object is gone after this statement,
    // while parameters live in the coroutine's frame.
    asio::co_spawn(
        acceptor->get_executor(),
        [](tcp::socket socket) -> asio::awaitable<void> {
          std::array<char, 16384> buffer;
          for (;;) {
            auto [read_error, size] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
            // Bytes are echoed before the read's error is looked at, so nothing received is lost
            // when the input ends.
            if (size > 0) {
              auto [write_error, written] =
                  co_await asio::async_write(socket, asio::buffer(buffer.data(), size), kTuple);
              if (write_error) co_return;
            }
            if (read_error) break;
          }
          boost::system::error_code ignored;
          // Ends only the sending side, after the last echoed byte. A client that shut down its
          // own sending side thus reads all of its echo and then the end of the stream.
          socket.shutdown(tcp::socket::shutdown_send, ignored);
        }(std::move(socket)),
        asio::detached);
  }
}

// Repeatable test bytes that step out of their 256-byte cycle every 977 bytes: index 1 gives 31,
// and index 977 gives (30,287 + 1) & 0xFF = 80 instead of 79. With i * 31 alone, all full
// 8,192-byte payloads would be equal and swapped frames would go unnoticed.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + i / 977) & 0xFF);
  return out;
}

// Reads bytes 1 to 4 as a big-endian number, so the frame needs at least 5 bytes. The casts to
// unsigned char keep a byte of 0x80 or more from being sign-extended into the higher bits.
std::uint32_t frame_stream(const std::string& frame) {
  return (std::uint32_t(static_cast<unsigned char>(frame[1])) << 24) |
         (std::uint32_t(static_cast<unsigned char>(frame[2])) << 16) |
         (std::uint32_t(static_cast<unsigned char>(frame[3])) << 8) |
         std::uint32_t(static_cast<unsigned char>(frame[4]));
}

std::uint8_t frame_type(const std::string& frame) {
  return static_cast<std::uint8_t>(frame[0]);
}

// Writes the increment as 4 big-endian bytes, shifting by 24, 16, 8 and 0: an increment of 3
// becomes 00 00 00 03.
std::string credit(std::uint32_t stream, std::uint32_t increment) {
  std::string payload(4, '\0');
  for (int i = 0; i < 4; ++i) payload[i] = static_cast<char>(increment >> (24 - 8 * i));
  return encode_frame(frame::kCredit, stream, payload);
}

// Stops at any error, not just the end of the stream, so callers compare the returned bytes to
// detect a stream cut short. Reading up to the end is also what marks the reading direction as
// finished, one of the two conditions for dropping a MuxStream without a reset.
asio::awaitable<std::string> read_all(MuxStream& stream) {
  std::string out;
  std::array<char, 4096> buffer;
  for (;;) {
    auto [error, size] = co_await stream.async_read_some(asio::buffer(buffer), kTuple);
    out.append(buffer.data(), size);
    if (error) break;
  }
  co_return out;
}

// Two connected multiplexers, A odd and B even, both serving through one connector to an echo
// server; every frame between them is logged in its pipe.
struct Pair {
  std::shared_ptr<tcp::acceptor> server;
  std::shared_ptr<TestConnector> connector;
  std::shared_ptr<Pipe> a_to_b, b_to_a;
  std::shared_ptr<MuxConnection> a, b;
  // Parent of the two tokens given to the connections, so one stop() reaches both sides.
  StopToken token;

  // Port 0 lets the system choose a free port, which the connector then reads back from the
  // acceptor. This relies on `server` being declared before `connector`, since members are
  // initialised in declaration order.
  explicit Pair(asio::any_io_executor executor)
      : server(std::make_shared<tcp::acceptor>(executor,
                                               tcp::endpoint(asio::ip::address_v4::loopback(), 0))),
        connector(std::make_shared<TestConnector>(server->local_endpoint())),
        a_to_b(std::make_shared<Pipe>(executor)),
        b_to_a(std::make_shared<Pipe>(executor)) {
    asio::co_spawn(executor, echo_server(server), asio::detached);
    // The pipes go in crosswise: a_to_b is A's output here and B's input below. The flag makes A
    // odd, so its first stream is 1 and B's is 2.
    a = new_connection(executor, std::make_shared<PipeTransport>(b_to_a, a_to_b), connector, true,
                       token.child());
    b = new_connection(executor, std::make_shared<PipeTransport>(a_to_b, b_to_a), connector, false,
                       token.child());
  }
  // Both steps are needed: the token ends the connections but has no hold on the echo server,
  // whose loop returns once its acceptor is closed.
  void stop() {
    token.stop();
    server->close();
  }
};

TEST(Mux, StreamCarriesBytesBothWaysAndEndsWithoutReset) {
  run_scenario([](asio::any_io_executor executor) -> asio::awaitable<void> {
    Pair pair(executor);
    auto opened = co_await pair.a->open_stream("svc-1", false);
    CO_ASSERT(opened);
    MuxStream stream = std::move(*opened);
    // 307,217 bytes are more than four windows of 65,536, so the upload can finish only if credit
    // keeps coming back. The size is no multiple of 8,192 either, so not all DATA frames can be
    // full.
    const std::string up = pattern(300 * 1024 + 17);
    std::string down;
    using asio::experimental::awaitable_operators::operator&&;
    auto writer = [&]() -> asio::awaitable<void> {
      auto [error, written] = co_await asio::async_write(stream, asio::buffer(up), kTuple);
      EXPECT_FALSE(error);
      boost::system::error_code ignored;
      // Without this the echo server would keep waiting for input, would not end its own side, and
      // read_all would not return.
      stream.shutdown(asio::socket_base::shutdown_send, ignored);
    };
    auto reader = [&]() -> asio::awaitable<void> { down = co_await read_all(stream); };
    // Both run at once because the echo returns while the upload is still going. Writing
    // everything first could stall as soon as the windows and buffers on the way back were full.
    co_await (writer() && reader());
    EXPECT_EQ(down.size(), up.size());
    EXPECT_TRUE(down == up);
    // The assignment releases the old stream. It has read the end and shut down its writing side,
    // so no reset is due; the log check below fails if a RESET was sent all the same.
    stream = MuxStream(MuxStream::Socket(executor));  // dropped after a clean end
    // The table entries are removed by tasks that finish after the last byte was read, so the
    // counts have to be awaited.
    EXPECT_TRUE(co_await testing::once(
        [&] { return pair.a->stream_count() + pair.b->stream_count() == 0; }));
    EXPECT_EQ(pair.a->stream_count(), 0u);
    EXPECT_EQ(pair.b->stream_count(), 0u);
    EXPECT_EQ(pair.connector->asked, std::vector<std::string>{"svc-1"});

    for (const auto* log : {&pair.a_to_b->log, &pair.b_to_a->log}) {
      for (const auto& frame : *log) {
        EXPECT_GE(frame.size(), kMinFrameSize);
        EXPECT_LE(frame.size(), kMaxFrameSize);
        EXPECT_NE(frame_type(frame), frame::kReset);
        // Both directions of a stream carry the opener's id, which for the odd side's first stream
        // is 1.
        EXPECT_EQ(frame_stream(frame), 1u);
        if (frame_type(frame) == frame::kCredit) {
          // A credit frame is 5 header bytes and 4 payload bytes. The check stops the test before
          // the next line reads a payload that might be too short.
          CO_ASSERT(frame.size() == 9u);
          // Cutting off 4 bytes leaves the last id byte at index 0 and the payload at 1 to 4, just
          // where frame_stream looks for its number.
          std::uint32_t increment = frame_stream(frame.substr(4));
          EXPECT_GE(increment, 1u);
          EXPECT_LE(increment, kStreamWindow);
        }
      }
    }
    CO_ASSERT(!(pair.a_to_b->log.empty()));
    EXPECT_EQ(frame_type(pair.a_to_b->log.front()), frame::kOpen);
    EXPECT_EQ(pair.a_to_b->log.front().substr(5), "svc-1");
    EXPECT_EQ(frame_type(pair.b_to_a->log.front()), frame::kOpenOk);
    pair.stop();
  });
}

TEST(Mux, UpgradeStreamsUseTheUpgradeTypes) {
  run_scenario([](asio::any_io_executor executor) -> asio::awaitable<void> {
    Pair pair(executor);
    // Opened from B, so the opener's frames are in b_to_a and the answers in a_to_b, the reverse
    // of the test above.
    auto opened = co_await pair.b->open_stream("ws", true);
    CO_ASSERT(opened);
    MuxStream stream = std::move(*opened);
    // The temporary string is alive until the whole co_await expression ends, so the buffer stays
    // valid for the write.
    co_await asio::async_write(stream, asio::buffer(std::string("hello")), asio::use_awaitable);
    boost::system::error_code ignored;
    stream.shutdown(asio::socket_base::shutdown_send, ignored);
    EXPECT_EQ(co_await read_all(stream), "hello");
    std::set<std::uint8_t> up, down;
    // The echo has been read to its end, so the closing frames of both directions have passed.
    // Sets ignore how many DATA or CREDIT frames it took, yet a single frame of another type, such
    // as a RESET or a plain DATA, makes the comparison fail.
    for (const auto& frame : pair.b_to_a->log) up.insert(frame_type(frame));
    for (const auto& frame : pair.a_to_b->log) down.insert(frame_type(frame));
    // CREDIT, like OPEN_OK in the answers, has no upgrade form; only the opening, data and closing
    // types differ.
    EXPECT_EQ(up, (std::set<std::uint8_t>{frame::kUpgradeOpen, frame::kUpgradeData,
                                          frame::kUpgradeClose, frame::kCredit}));
    EXPECT_EQ(down, (std::set<std::uint8_t>{frame::kOpenOk, frame::kUpgradeData,
                                            frame::kUpgradeClose, frame::kCredit}));
    EXPECT_EQ(frame_stream(pair.b_to_a->log.front()), 2u);  // the even side's first id
    pair.stop();
  });
}

TEST(Mux, RefusedServiceResetsTheOpenAndTheConnectionStays) {
  run_scenario([](asio::any_io_executor executor) -> asio::awaitable<void> {
    Pair pair(executor);
    auto refused = co_await pair.a->open_stream("refused", false);
    CO_ASSERT(!(refused));
    EXPECT_EQ(to_string(refused.error()), "preview service unavailable");
    // A second open on the same connection shows that the refusal cost one stream and not the
    // connection.
    auto opened = co_await pair.a->open_stream("svc", false);
    EXPECT_TRUE(opened) << to_string(opened.error());
    EXPECT_FALSE(pair.a->ended());
    auto empty = co_await pair.a->open_stream("", false);
    EXPECT_EQ(to_string(empty.error()), "invalid preview service id");
    // 129 is the first length above kMaxServiceId; the longest accepted id, 128 bytes, is tested
    // in FrameSizeAndOpenRules.
    auto long_id = co_await pair.a->open_stream(std::string(129, 's'), false);
    EXPECT_EQ(to_string(long_id.error()), "invalid preview service id");
    pair.stop();
  });
}

TEST(Mux, DroppingAnOpenStreamResetsIt) {
  run_scenario([](asio::any_io_executor executor) -> asio::awaitable<void> {
    Pair pair(executor);
    {
      // At the end of this block the stream is destroyed with neither its reading nor its writing
      // side finished, so its destructor stops the stream's token and the pump has to send RESET.
      auto opened = co_await pair.a->open_stream("svc", false);
      CO_ASSERT(opened);
      co_await asio::async_write(*opened, asio::buffer(std::string("x")), asio::use_awaitable);
    }
    bool reset = false;
    // Waits for the frame and for both tables to empty, since each side drops its entry in its own
    // time. The whole log is scanned again on each check, and |= keeps a RESET once found.
    EXPECT_TRUE(co_await testing::once([&] {
      for (const auto& frame : pair.a_to_b->log) reset |= frame_type(frame) == frame::kReset;
      return reset && pair.a->stream_count() + pair.b->stream_count() == 0;
    }));
    EXPECT_TRUE(reset);
    EXPECT_EQ(pair.a->stream_count(), 0u);
    EXPECT_EQ(pair.b->stream_count(), 0u);
    pair.stop();
  });
}

TEST(Mux, EndedConnectionRefusesOpensAndReportsClosed) {
  run_scenario([](asio::any_io_executor executor) -> asio::awaitable<void> {
    Pair pair(executor);
    // Places the counter at the value where opening gives up, which no test could reach by opening
    // streams. It is odd, as A's ids are.
    pair.a->set_next_stream_id(kExhaustedStreamId);
    auto exhausted = co_await pair.a->open_stream("svc", false);
    EXPECT_EQ(to_string(exhausted.error()), "preview stream ids exhausted");
    pair.token.stop();
    co_await pair.a->closed();
    co_await pair.b->closed();
    // Puts a usable id back, so that the next failure can come only from the ended connection and
    // not from the exhausted ids.
    pair.a->set_next_stream_id(1);
    auto late = co_await pair.a->open_stream("svc", false);
    EXPECT_EQ(to_string(late.error()), "preview connection closed");
    pair.server->close();
  });
}

// One multiplexer (the odd side) against frames the test writes itself.
struct Raw {
  std::shared_ptr<tcp::acceptor> server;
  std::shared_ptr<TestConnector> connector;
  // Named from the multiplexer's side: the test writes to `to_mux` and reads from `from_mux`.
  std::shared_ptr<Pipe> to_mux, from_mux;
  std::shared_ptr<MuxConnection> mux;

  explicit Raw(asio::any_io_executor executor)
      : server(std::make_shared<tcp::acceptor>(executor,
                                               tcp::endpoint(asio::ip::address_v4::loopback(), 0))),
        connector(std::make_shared<TestConnector>(server->local_endpoint())),
        to_mux(std::make_shared<Pipe>(executor)),
        from_mux(std::make_shared<Pipe>(executor)) {
    asio::co_spawn(executor, echo_server(server), asio::detached);
    // The multiplexer is odd, so the test plays the even side and must open its streams with ids
    // 2, 4, 6 and so on.
    mux = new_connection(executor, std::make_shared<PipeTransport>(to_mux, from_mux), connector,
                         true, StopToken());
  }
  // Stops the connection through its own token, as the fixture keeps no copy. Since this is the
  // destructor, a block that holds a Raw also cleans up when an assertion throws.
  ~Raw() {
    mux->token().stop();
    server->close();
  }
  // Queues without suspending, so several frames sent in a row are all waiting before the
  // multiplexer gets to run.
  void send(std::string frame) { to_mux->push(std::move(frame)); }
  // Returns the next frame of whatever type, so a caller after a certain one must skip the rest.
  // It throws once the frames have ended, because an empty string would be misread as a frame.
  asio::awaitable<std::string> next() {
    auto frame = co_await from_mux->pop();
    if (!frame) throw std::runtime_error("the multiplexer's frames ended");
    co_return *frame;
  }
};

// Whether `bytes` ends the connection.
asio::awaitable<bool> ends_connection(asio::any_io_executor executor, std::string bytes) {
  // A new connection for each case, because a fault leaves the old one unusable.
  Raw raw(executor);
  raw.send(std::move(bytes));
  co_return co_await testing::once([&] { return raw.mux->ended(); });
}

// Whether the multiplexer has answered an OPEN of `stream`.
bool opened(const Pipe& from_mux, std::uint32_t stream) {
  // Searches the log and not the queue, so the answer is found whether or not a test has already
  // taken it with next().
  return std::any_of(from_mux.log.begin(), from_mux.log.end(), [&](const std::string& frame) {
    return frame_type(frame) == frame::kOpenOk && frame_stream(frame) == stream;
  });
}

// The connection reads its frames in order: an OPEN sent after what a test looks at is
// answered only once that was read, and only while the connection stays up.
asio::awaitable<bool> still_up_after(Raw& raw, std::uint32_t probe) {
  // The probe id must be even and not yet in use on this connection, or the OPEN itself would be a
  // fault or be answered with RESET.
  raw.send(encode_frame(frame::kOpen, probe, "svc"));
  // Accepts either outcome, so the wait also finishes when the connection has ended and no answer
  // can come.
  EXPECT_TRUE(
      co_await testing::once([&] { return raw.mux->ended() || opened(*raw.from_mux, probe); }));
  co_return !raw.mux->ended();
}

// Whether the connection is still up once `bytes` were read.
asio::awaitable<bool> keeps_connection(asio::any_io_executor executor, std::string bytes) {
  Raw raw(executor);
  raw.send(std::move(bytes));
  co_return co_await still_up_after(raw, 40);
}

TEST(Mux, FrameSizeAndOpenRules) {
  run_scenario([](asio::any_io_executor executor) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await ends_connection(executor, std::string(4, '\x03')));
    // 5 + 8,193 = 8,198 bytes, one over the limit. Size is judged before the stream is looked up:
    // the same unknown id with 8,192 bytes is ignored further down.
    EXPECT_TRUE(co_await ends_connection(executor, encode_frame(frame::kData, 7, pattern(8193))));
    // Frames for unknown ids are ignored, whatever their type.
    EXPECT_TRUE(co_await keeps_connection(executor, encode_frame(frame::kClose, 7, "")));
    // An unknown type is tolerated only because stream 7 does not exist; for a live stream it ends
    // the connection, as the window test shows with type 10.
    EXPECT_TRUE(co_await keeps_connection(executor, encode_frame(200, 7, "x")));
    EXPECT_TRUE(co_await keeps_connection(executor, encode_frame(frame::kData, 7, pattern(8192))));
    // OPEN: the other side's parity, 1 to 128 bytes of UTF-8.
    EXPECT_TRUE(co_await ends_connection(executor, encode_frame(frame::kOpen, 3, "svc")));
    // Zero is even like the other side's ids, but their numbering starts at 2.
    EXPECT_TRUE(co_await ends_connection(executor, encode_frame(frame::kOpen, 0, "svc")));
    EXPECT_TRUE(co_await ends_connection(executor, encode_frame(frame::kOpen, 2, "")));
    EXPECT_TRUE(
        co_await ends_connection(executor, encode_frame(frame::kOpen, 2, std::string(129, 's'))));
    // The length is allowed, so the encoding alone decides: the bytes 0xFF and 0xFE cannot occur
    // in UTF-8.
    EXPECT_TRUE(co_await ends_connection(executor, encode_frame(frame::kOpen, 2, "\xff\xfe")));
    EXPECT_TRUE(
        co_await keeps_connection(executor, encode_frame(frame::kOpen, 2, std::string(128, 's'))));
  });
}

TEST(Mux, AcceptedStreamWindowAndCreditRules) {
  run_scenario([](asio::any_io_executor executor) -> asio::awaitable<void> {
    {
      Raw raw(executor);
      raw.send(encode_frame(frame::kOpen, 2, "svc"));
      std::string ok = co_await raw.next();
      EXPECT_EQ(frame_type(ok), frame::kOpenOk);
      EXPECT_EQ(frame_stream(ok), 2u);
      EXPECT_EQ(raw.connector->asked, std::vector<std::string>{"svc"});
      // A credit beyond the window (nothing was sent yet) ends the connection.
      raw.send(credit(2, 1));
      EXPECT_TRUE(co_await testing::once([&] { return raw.mux->ended(); }));
    }
    {
      Raw raw(executor);
      raw.send(encode_frame(frame::kOpen, 2, "svc"));
      // Waiting for the OPEN_OK ensures the stream is open before its DATA is sent; DATA for an
      // unknown id would simply be ignored.
      co_await raw.next();
      // Exactly the window in DATA is accepted (8 frames of 8,192 bytes, read before the pump
      // gives any of it back), and all of it is credited back.
      for (int i = 0; i < 8; ++i) raw.send(encode_frame(frame::kData, 2, pattern(8192)));
      std::size_t credited = 0;
      // Adds up increments because the window may be returned in any number of CREDIT frames. The
      // echoed DATA frames in between are skipped; the test gives no credit for them, and needs
      // none, as 65,536 bytes just fit the multiplexer's sending window.
      while (credited < 65536u) {
        std::string frame = co_await raw.next();
        if (frame_type(frame) == frame::kCredit) credited += frame_stream(frame.substr(4));
      }
      EXPECT_EQ(credited, 65536u);
      EXPECT_FALSE(raw.mux->ended());
    }
    {
      Raw raw(executor);
      raw.send(encode_frame(frame::kOpen, 2, "svc"));
      co_await raw.next();
      // One byte beyond the window ends the connection.
      for (int i = 0; i < 8; ++i) raw.send(encode_frame(frame::kData, 2, pattern(8192)));
      // 65,536 + 1 bytes. All nine frames are queued without a suspension between them, so no
      // credit for the early ones can have been given when they were sent.
      raw.send(encode_frame(frame::kData, 2, "x"));
      EXPECT_TRUE(co_await testing::once([&] { return raw.mux->ended(); }));
    }
    {
      Raw raw(executor);
      raw.send(encode_frame(frame::kOpen, 2, "svc"));
      co_await raw.next();
      raw.send(encode_frame(frame::kData, 2, "abc"));
      // The echo of 3 bytes goes out as DATA; a credit of 3 back is then accepted, 4 is not.
      std::string data;
      while (data.empty() || frame_type(data) != frame::kData) data = co_await raw.next();
      EXPECT_EQ(data.substr(5), "abc");
      raw.send(credit(2, 3));
      // The probe shows that the credit of 3 was read and accepted on its own, before the excess
      // one is sent.
      EXPECT_TRUE(co_await still_up_after(raw, 40));
      // The 3 bytes sent have been given back, so nothing is outstanding and even 1 more would
      // lift the window above 65,536.
      raw.send(credit(2, 1));
      EXPECT_TRUE(co_await testing::once([&] { return raw.mux->ended(); }));
    }
    {
      Raw raw(executor);
      raw.send(encode_frame(frame::kOpen, 2, "svc"));
      co_await raw.next();
      // The payload is 3 bytes long where an increment takes 4.
      raw.send(encode_frame(frame::kCredit, 2, "abc"));
      EXPECT_TRUE(
          co_await testing::once([&] { return raw.mux->ended(); }));  // "invalid preview credit"
    }
    {
      Raw raw(executor);
      raw.send(encode_frame(frame::kOpen, 2, "svc"));
      co_await raw.next();
      // 10 is one past the highest frame type, and stream 2 is live, so the frame cannot be
      // ignored as one for an unknown stream.
      raw.send(encode_frame(10, 2, ""));
      EXPECT_TRUE(
          co_await testing::once([&] { return raw.mux->ended(); }));  // "unknown preview frame"
    }
  });
}

TEST(Mux, StreamLimitAndIdInUse) {
  run_scenario([](asio::any_io_executor executor) -> asio::awaitable<void> {
    Raw raw(executor);
    raw.send(encode_frame(frame::kOpen, 2, "svc"));
    EXPECT_EQ(frame_type(co_await raw.next()), frame::kOpenOk);
    // An OPEN for an id in use is answered with RESET for it; the connection stays up.
    raw.send(encode_frame(frame::kOpen, 2, "svc"));
    std::string reset = co_await raw.next();
    EXPECT_EQ(frame_type(reset), frame::kReset);
    EXPECT_EQ(frame_stream(reset), 2u);
    EXPECT_FALSE(raw.mux->ended());
    // 63 more streams opened by this side fill the table (the opens wait for answers).
    auto open_one = [](std::shared_ptr<MuxConnection> mux) -> asio::awaitable<void> {
      auto opened = co_await mux->open_stream("svc", false);
      EXPECT_FALSE(opened);  // no answer comes before the connection ends
    };
    // With the accepted stream 2 these make 64, the limit, which counts the streams opened by both
    // sides together.
    for (int i = 0; i < 63; ++i) asio::co_spawn(executor, open_one(raw.mux), asio::detached);
    EXPECT_TRUE(co_await testing::once([&] { return raw.mux->stream_count() == 64u; }));
    EXPECT_EQ(raw.mux->stream_count(), 64u);
    auto refused = co_await raw.mux->open_stream("svc", false);
    EXPECT_EQ(to_string(refused.error()), "preview stream limit reached");
    // Id 4 is free and of the right parity, so the full table is the only reason left to refuse
    // it.
    raw.send(encode_frame(frame::kOpen, 4, "svc"));
    // The 63 OPEN frames of the waiting opens are queued ahead of the answer and have to be read
    // past.
    std::string answer;
    while (answer.empty() || frame_type(answer) == frame::kOpen) answer = co_await raw.next();
    EXPECT_EQ(frame_type(answer), frame::kReset);
    EXPECT_EQ(frame_stream(answer), 4u);
    // Ends the 63 pending opens now; otherwise each would wait out its 10 seconds for an answer.
    raw.mux->token().stop();
  });
}

TEST(Mux, ResetWhileOpeningFailsTheOpen) {
  run_scenario([](asio::any_io_executor executor) -> asio::awaitable<void> {
    Raw raw(executor);
    // Captures by reference, which works because this named lambda and `raw` both stay in the
    // scenario's frame until the answer has been given.
    auto answer = [&]() -> asio::awaitable<void> {
      std::string open = co_await raw.next();
      EXPECT_EQ(frame_type(open), frame::kOpen);
      EXPECT_EQ(frame_stream(open), 1u);
      raw.send(encode_frame(frame::kReset, 1, ""));
    };
    // Started before the open, because open_stream does not return until it has been answered.
    asio::co_spawn(executor, answer(), asio::detached);
    auto opened = co_await raw.mux->open_stream("svc", false);
    EXPECT_EQ(to_string(opened.error()), "preview service unavailable");
    raw.mux->token().stop();
  });
}

using LocalSocket = asio::generic::stream_protocol::socket;

// Each returned socket owns its descriptor and closes it. They are of the generic stream type
// because that is what ByteStreamTransport takes.
std::pair<LocalSocket, LocalSocket> local_sockets(asio::any_io_executor executor) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  asio::generic::stream_protocol protocol(AF_UNIX, 0);
  return {LocalSocket(executor, protocol, fds[0]), LocalSocket(executor, protocol, fds[1])};
}

// Builds the size prefix by hand, so out-of-range values can be written too: 8,197 becomes 00 00
// 20 05.
std::string length_bytes(std::uint32_t length) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(length >> (24 - 8 * i));
  return out;
}

// What the transport reads from a stream that carries `bytes` and then ends.
TEST(ByteStreamTransport, LengthsAndEndsOfTheStream) {
  struct Case {
    std::string name;
    std::string bytes;
    std::expected<std::string, std::string> read;              // the frame, or the error's text
    std::optional<TransportError::Case> which = std::nullopt;  // the error's case
  };
  using End = TransportError::Case;
  const std::string smallest = encode_frame(frame::kClose, 7, "");
  const std::string largest = encode_frame(frame::kData, 9, pattern(kMaxFramePayload));
  // The bad lengths sit just outside 5 to 8,197. "length 0" has no bytes after it and still
  // reports the size, so the length must be judged before the frame is awaited. The last three
  // cases separate an end within the 4 length bytes, including before the first, from an end after
  // them.
  const std::vector<Case> cases = {
      {"an empty payload", length_bytes(5) + smallest, smallest},
      {"the largest payload", length_bytes(8197) + largest, largest},
      {"length 4", length_bytes(4) + "xxxx", std::unexpected("invalid preview frame size"),
       End::BadFrameSize},
      {"length 0", length_bytes(0), std::unexpected("invalid preview frame size"),
       End::BadFrameSize},
      {"length 8198", length_bytes(8198) + largest + "x",
       std::unexpected("invalid preview frame size"), End::BadFrameSize},
      {"two of the four length bytes", length_bytes(5).substr(0, 2),
       std::unexpected("unexpected end of file"), End::EndInLength},
      {"nothing at all", "", std::unexpected("unexpected end of file"), End::EndInLength},
      {"part of the frame", length_bytes(10) + "abc", std::unexpected("early eof"),
       End::EndInFrame},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_scenario([&c](asio::any_io_executor executor) -> asio::awaitable<void> {
      auto [near, far] = local_sockets(executor);
      ByteStreamTransport transport(std::move(far));
      // Nothing reads yet, so each case must fit into the socket's buffer; the longest is 4 +
      // 8,197 + 1 = 8,202 bytes.
      co_await asio::async_write(near, asio::buffer(c.bytes), asio::use_awaitable);
      near.close();
      auto read = co_await transport.recv();
      // Compared first because the two branches below check nothing when one side succeeded and
      // the other failed.
      EXPECT_EQ(read.has_value(), c.read.has_value());
      if (read && c.read) {
        EXPECT_EQ(*read, *c.read);
      }
      if (!read && !c.read) {
        EXPECT_EQ(to_string(read.error()), c.read.error());
        EXPECT_EQ(read.error().which, c.which);
      }
    });
  }
}

// Frames sent by two tasks at once arrive whole, one after the other, however the stream
// splits their bytes.
TEST(ByteStreamTransport, ConcurrentSendersNeverInterleave) {
  run_scenario([](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto [near, far] = local_sockets(executor);
    // Asks for a send buffer smaller than a frame, so that a write is likely to stop partway and
    // give the other sender a chance to cut in.
    const int small = 4096;
    ::setsockopt(near.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    auto sender = std::make_shared<ByteStreamTransport>(std::move(near));
    ByteStreamTransport receiver(std::move(far));
    constexpr int kEach = 40;
    // The two frames differ in stream id and in every payload byte, so a mixture of them equals
    // neither.
    const std::string a = encode_frame(frame::kData, 1, std::string(kMaxFramePayload, 'a'));
    const std::string b = encode_frame(frame::kData, 3, std::string(kMaxFramePayload, 'b'));
    auto send_all = [](std::shared_ptr<ByteStreamTransport> to,
                       std::string frame) -> asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        auto sent = co_await to->send(frame);
        EXPECT_TRUE(sent);
      }
    };
    asio::co_spawn(executor, send_all(sender, a), asio::detached);
    asio::co_spawn(executor, send_all(sender, b), asio::detached);
    int seen_a = 0, seen_b = 0;
    for (int i = 0; i < 2 * kEach; ++i) {
      auto frame = co_await receiver.recv();
      CO_ASSERT(frame);
      if (*frame == a)
        ++seen_a;
      else if (*frame == b)
        ++seen_b;
      else
        ADD_FAILURE() << "frame " << i << " is mixed";
    }
    // The loop reads exactly 80 frames, so these counts also rule out one sender's frame being
    // lost and the other's repeated.
    EXPECT_EQ(seen_a, kEach);
    EXPECT_EQ(seen_b, kEach);
  });
}

// A stream's pipe buffers one window each way: a write into a full pipe takes nothing until the
// reader has taken bytes, and bytes come out in the order they went in.
TEST(PipeEnd, FullPipeHoldsTheWriterUntilTheReaderTakesBytes) {
  run_scenario([](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto [near, far] = PipeEnd::pair(executor);
    const std::string sent = pattern(kStreamWindow + 1000);
    auto [first_error, first] = co_await near.async_write_some(asio::buffer(sent), kTuple);
    EXPECT_FALSE(first_error);
    // 66,536 bytes were offered and one window taken: a write into a pipe with some room is
    // partial and does not wait for the rest.
    EXPECT_EQ(first, kStreamWindow);
    bool written = false;
    std::size_t second = 0;
    // Uses a callback in place of co_await because this write must stay pending while the test
    // goes on to read. The data and the captured variables live in the scenario's frame.
    near.async_write_some(asio::buffer(sent.data() + first, sent.size() - first),
                          [&](boost::system::error_code error, std::size_t size) {
                            EXPECT_FALSE(error);
                            written = true;
                            second = size;
                          });
    // One trip through the executor gives the write a chance to complete, without which `written`
    // being false would prove nothing.
    co_await asio::post(executor, asio::use_awaitable);
    EXPECT_FALSE(written);
    std::string received(kStreamWindow + 1000, '\0');
    auto [read_error, read] =
        co_await far.async_read_some(asio::buffer(received.data(), 4096), kTuple);
    EXPECT_FALSE(read_error);
    EXPECT_EQ(read, 4096u);
    CO_ASSERT(co_await testing::once([&] { return written; }));
    // The read freed 4,096 bytes, more than the 1,000 still waiting, so the held write is taken
    // whole.
    EXPECT_EQ(second, 1000u);
    boost::system::error_code ignored;
    near.shutdown(asio::socket_base::shutdown_send, ignored);
    // async_read asks for exactly the 66,536 - 4,096 = 62,440 bytes left and stops there, so it
    // succeeds without meeting the end; the single read afterwards does.
    auto [rest_error, rest] = co_await asio::async_read(
        far, asio::buffer(received.data() + read, received.size() - read), kTuple);
    EXPECT_FALSE(rest_error);
    EXPECT_EQ(received, sent);
    auto [end_error, none] = co_await far.async_read_some(asio::buffer(received), kTuple);
    EXPECT_EQ(end_error, asio::error::eof);
  });
}

// Closing one end: the other reads what was already sent and then the end of the stream, and
// its writes fail; the closing end's own pending read ends aborted. A cancelled read takes
// nothing, and the pipe goes on carrying bytes.
TEST(PipeEnd, CloseAndCancelEndOperationsWithTheirErrors) {
  run_scenario([](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto [near, far] = PipeEnd::pair(executor);
    std::array<char, 16> buffer{};
    asio::cancellation_signal cancel;
    std::optional<boost::system::error_code> cancelled;
    far.async_read_some(asio::buffer(buffer),
                        asio::bind_cancellation_slot(
                            cancel.slot(), [&](auto error, std::size_t) { cancelled = error; }));
    cancel.emit(asio::cancellation_type::terminal);
    // The handler runs later through the executor and not inside emit(), so its result has to be
    // awaited.
    CO_ASSERT(co_await testing::once([&] { return cancelled.has_value(); }));
    EXPECT_EQ(*cancelled, asio::error::operation_aborted);

    std::optional<boost::system::error_code> own_read;
    // Stays pending because `far` sends nothing. It shares `buffer` with the later reads on `far`,
    // which start only after this one has been aborted.
    near.async_read_some(asio::buffer(buffer), [&](auto error, std::size_t) { own_read = error; });
    co_await asio::async_write(near, asio::buffer(std::string("last")), asio::use_awaitable);
    boost::system::error_code ignored;
    near.close(ignored);
    CO_ASSERT(co_await testing::once([&] { return own_read.has_value(); }));
    EXPECT_EQ(*own_read, asio::error::operation_aborted);
    EXPECT_FALSE(near.is_open());
    // The bytes written before the close are still delivered, and to a new read: the one cancelled
    // earlier took none of them.
    auto [read_error, read] = co_await far.async_read_some(asio::buffer(buffer), kTuple);
    EXPECT_FALSE(read_error);
    EXPECT_EQ(std::string(buffer.data(), read), "last");
    auto [end_error, none] = co_await far.async_read_some(asio::buffer(buffer), kTuple);
    EXPECT_EQ(end_error, asio::error::eof);
    auto [write_error, taken] =
        co_await far.async_write_some(asio::buffer(std::string("x")), kTuple);
    EXPECT_EQ(write_error, asio::error::broken_pipe);
    EXPECT_EQ(taken, 0u);
  });
}

// This device's own pair: a stream opened on the odd end is served by the even end through the
// connector, and stopping the pair's token ends it.
TEST(Mux, LocalPairCarriesStreamsToTheConnectorsServices) {
  run_scenario([](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto server = std::make_shared<tcp::acceptor>(
        executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::co_spawn(executor, echo_server(server), asio::detached);
    auto connector = std::make_shared<TestConnector>(server->local_endpoint());
    StopToken token;
    auto own = new_local_pair(executor, connector, token);
    CO_ASSERT(own);
    auto opened = co_await (*own)->open_stream("svc-local", false);
    CO_ASSERT(opened);
    MuxStream stream = std::move(*opened);
    // 204,803 bytes, just over three windows, so credit has to flow across the local socket pair
    // as well.
    const std::string up = pattern(200 * 1024 + 3);
    // Here the whole upload is written before any reading, so the echo has to wait in the buffers
    // along the way until read_all starts.
    co_await asio::async_write(stream, asio::buffer(up), asio::use_awaitable);
    boost::system::error_code ignored;
    stream.shutdown(asio::socket_base::shutdown_send, ignored);
    EXPECT_TRUE(co_await read_all(stream) == up);
    EXPECT_EQ(connector->asked, std::vector<std::string>{"svc-local"});
    auto refused = co_await (*own)->open_stream("refused", false);
    EXPECT_EQ(to_string(refused.error()), "preview service unavailable");
    token.stop();
    co_await (*own)->closed();
    // Checks only that the open fails once the pair has ended, not with which error.
    auto after = co_await (*own)->open_stream("svc-local", false);
    EXPECT_FALSE(after);
    server->close();
  });
}

}  // namespace
}  // namespace rovedizi::preview

#undef CO_ASSERT

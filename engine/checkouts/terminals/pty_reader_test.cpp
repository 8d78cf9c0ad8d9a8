#include "engine/checkouts/terminals/pty_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include "process/pty_child.h"
#include "process/unique_fd.h"
#include "util/testing/eventually.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::terminals {
namespace {

namespace asio = boost::asio;
using process::UniqueFd;
using namespace std::chrono_literals;

// A pseudo-terminal whose other side the test writes itself, raw (no CR LF, no echo), so that
// what the reader hands over must be exactly what was written.
struct RawPty {
  UniqueFd master;
  UniqueFd other;
  RawPty() {
    auto opened = process::open_pty_master();
    if (!opened) return;
    master = std::move(*opened);
    other = UniqueFd(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios mode{};
    ::tcgetattr(other.get(), &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(other.get(), TCSANOW, &mode);
    ::fcntl(master.get(), F_SETFL, ::fcntl(master.get(), F_GETFL) | O_NONBLOCK);
  }
};

// `size` bytes that show a lost, doubled or moved piece: each 4-byte group counts up.
std::string counting_bytes(std::size_t size) {
  std::string out;
  out.reserve(size + 4);
  for (std::uint32_t i = 0; out.size() < size; ++i)
    out.append(reinterpret_cast<const char*>(&i), sizeof i);
  out.resize(size);
  return out;
}

// Writes all of `bytes` in pieces of `piece` (as a program printing lines would), then closes
// the other side unless told to keep it; stops early once `give_up` is set.
std::thread writer(int fd, const std::string& bytes, std::size_t piece, bool close_after,
                   std::atomic<bool>& give_up, UniqueFd& other) {
  return std::thread([fd, &bytes, piece, close_after, &give_up, &other] {
    for (std::size_t at = 0; at < bytes.size() && !give_up;) {
      const auto n = ::write(fd, bytes.data() + at, std::min(piece, bytes.size() - at));
      if (n > 0) at += static_cast<std::size_t>(n);
      if (n < 0 && errno != EINTR) break;
    }
    if (close_after) other.reset();
  });
}

// Takes from the reader until it ends; what it took, in order.
asio::awaitable<std::string> drain(PtyReader* reader) {
  std::string out;
  for (;;) {
    auto taken = reader->take();
    out += taken.bytes;
    if (taken.ended) break;
    auto waiting = reader->wait();
    co_await std::move(waiting);
  }
  co_return out;
}

// Waits for output and takes it once.
asio::awaitable<std::string> next_output(PtyReader* reader) {
  auto waiting = reader->wait();
  co_await std::move(waiting);
  co_return reader->take().bytes;
}

// Every byte arrives once and in order, the end after the last of them, whether the engine
// side takes at once or falls behind (the reader then waits at its bound, and the writer on
// the full terminal).
TEST(PtyReader, HandsOverEveryByteInOrderAndEndsAfterThem) {
  struct Case {
    const char* name;
    std::size_t bytes;
    std::size_t piece;
    bool taker_behind;  // takes only once the reader waits at its bound
  };
  const Case cases[] = {
      {"short pieces", 2 << 20, 7, false},
      {"full chunks", 8 << 20, 65536, false},
      {"taker behind", 8 << 20, 4096, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    RawPty pty;
    ASSERT_TRUE(pty.other.valid());
    const std::string bytes = counting_bytes(c.bytes);
    auto reader = PtyReader::start(pty.master.get(), "pty-read-test", io.get_executor());
    ASSERT_TRUE(reader);
    std::atomic<bool> give_up = false;
    auto writing = writer(pty.other.get(), bytes, c.piece, true, give_up, pty.other);
    std::string out;
    if (c.taker_behind) {
      ASSERT_TRUE(util::testing::eventually([&] { return (*reader)->held_back(); }));
      // Fallen behind, the reader has held back at its bound rather than read on.
      const auto first = (*reader)->take();
      EXPECT_LT(first.bytes.size(), kMaxPendingBytes + kHandOverBytes + kReadChunk);
      EXPECT_FALSE(first.ended);
      out += first.bytes;
    }
    std::optional<std::string> drained;
    try {
      drained = util::testing::run_until_complete(io, drain(reader->get()), 60s);
    } catch (const std::exception&) {
    }
    // Without the end in time the writer may wait on the full terminal: the master's close
    // (after the reader's thread) makes its write fail.
    give_up = true;
    (*reader)->stop();
    (*reader)->join();
    pty.master.reset();
    writing.join();
    ASSERT_TRUE(drained);
    out += *drained;
    EXPECT_EQ(out.size(), bytes.size());
    EXPECT_TRUE(out == bytes);
  }
}

// A reader on a raw terminal whose other side a writer fills with `size` counting bytes in
// pieces of `piece`, keeping it open; at the end the master's close makes a write that waits on
// the full terminal fail.
struct OpenFlow {
  asio::io_context io;
  RawPty pty;
  std::string bytes;
  std::unique_ptr<PtyReader> reader;
  std::atomic<bool> give_up = false;
  std::thread writing;
  OpenFlow(std::size_t size, std::size_t piece) : bytes(counting_bytes(size)) {
    if (!pty.other.valid()) return;
    auto started = PtyReader::start(pty.master.get(), "pty-read-test", io.get_executor());
    if (!started) return;
    reader = std::move(*started);
    writing = writer(pty.other.get(), bytes, piece, false, give_up, pty.other);
  }
  ~OpenFlow() {
    give_up = true;
    if (reader) {
      reader->stop();
      reader->join();
    }
    pty.master.reset();
    if (writing.joinable()) writing.join();
  }
};

// A stop ends the thread even while it waits for room at its bound (a stop that left it
// waiting would hang the join), and what it handed over before is a prefix of what was written:
// nothing doubled or moved.
TEST(PtyReader, StopEndsTheThreadWhileTheTerminalStaysOpen) {
  OpenFlow flow(16 << 20, 4096);
  ASSERT_TRUE(flow.reader);
  // Once the first bytes are handed over, nobody takes: the reader reads on up to its bound.
  auto handed = [](PtyReader* reader) -> asio::awaitable<bool> {
    co_await reader->wait();
    co_return true;
  };
  ASSERT_TRUE(util::testing::run_until_complete(flow.io, handed(flow.reader.get()), 30s));
  ASSERT_TRUE(util::testing::eventually([&] { return flow.reader->held_back(); }));
  flow.reader->stop();
  flow.reader->join();
  auto taken = flow.reader->take();
  EXPECT_TRUE(taken.ended);
  EXPECT_GT(taken.bytes.size(), 0u);
  // The batch it held while it waited for room is handed over too.
  EXPECT_LT(taken.bytes.size(), kMaxPendingBytes + 2 * (kHandOverBytes + kReadChunk));
  EXPECT_TRUE(flow.bytes.compare(0, taken.bytes.size(), taken.bytes) == 0);
  // The master is still the caller's and open.
  EXPECT_NE(::fcntl(flow.pty.master.get(), F_GETFD), -1);
}

// A stop ends the thread while a program keeps printing short lines (the reader pausing
// between its reads) and the engine keeps taking: what was handed over is a prefix of what was
// written, and the end comes after it.
TEST(PtyReader, StopEndsTheThreadWhileShortLinesFlow) {
  OpenFlow flow(64 << 20, 7);
  ASSERT_TRUE(flow.reader);
  std::string out;
  // Some output has come through the pauses before the stop.
  while (out.size() < 65536)
    out += util::testing::run_until_complete(flow.io, next_output(flow.reader.get()), 30s);
  flow.reader->stop();
  out += util::testing::run_until_complete(flow.io, drain(flow.reader.get()), 30s);
  flow.reader->join();
  EXPECT_TRUE(flow.reader->take().ended);
  EXPECT_LT(out.size(), flow.bytes.size());
  EXPECT_TRUE(flow.bytes.compare(0, out.size(), out) == 0);
}

// A waiter on an idle terminal is woken by the next output, each time.
TEST(PtyReader, WaitWakesOnOutputAfterIdle) {
  asio::io_context io;
  RawPty pty;
  ASSERT_TRUE(pty.other.valid());
  auto reader = PtyReader::start(pty.master.get(), "pty-read-test", io.get_executor());
  ASSERT_TRUE(reader);
  std::string out;
  for (const std::string piece : {"one\n", "two\n", "three\n"}) {
    std::optional<std::string> got;
    asio::co_spawn(io, next_output(reader->get()),
                   [&got](std::exception_ptr, std::string bytes) { got = std::move(bytes); });
    io.restart();
    io.poll();  // the waiter runs up to its wait on the idle terminal
    ASSERT_FALSE(got);
    ASSERT_EQ(::write(pty.other.get(), piece.data(), piece.size()),
              static_cast<ssize_t>(piece.size()));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!got && std::chrono::steady_clock::now() < deadline) io.run_one_for(10ms);
    ASSERT_TRUE(got);
    out += *got;
  }
  EXPECT_EQ(out, "one\ntwo\nthree\n");
  pty.other.reset();
  EXPECT_EQ(util::testing::run_until_complete(io, drain(reader->get()), 5s), "");
}

// Output after a quiet spell (a keystroke's echo) is handed over once it stops, not when its
// batch is due: with batches of an hour, the echo still comes, and so does output that follows
// a burst, as one batch once the burst's batch is due.
TEST(PtyReader, HandsOverOutputAfterQuietWithoutWaitingForTheBatch) {
  asio::io_context io;
  RawPty pty;
  ASSERT_TRUE(pty.other.valid());
  auto reader = PtyReader::start(pty.master.get(), "pty-read-test", io.get_executor(), 1h);
  ASSERT_TRUE(reader);
  std::optional<std::string> got;
  asio::co_spawn(io, next_output(reader->get()),
                 [&got](std::exception_ptr, std::string bytes) { got = std::move(bytes); });
  ASSERT_EQ(::write(pty.other.get(), "k", 1), 1);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!got && std::chrono::steady_clock::now() < deadline) io.run_one_for(10ms);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "k");
  // What follows soon after is batched again: it arrives, in order, with the end.
  ASSERT_EQ(::write(pty.other.get(), "ey\n", 3), 3);
  pty.other.reset();
  EXPECT_EQ(util::testing::run_until_complete(io, drain(reader->get()), 5s), "ey\n");
}

// The pause before the next read follows the output's rate as the reads after a pause saw it:
// long enough for 2560 bytes to come, within 50 us and 1 ms; a full read counts the output as
// half again faster than the faster of what it and the earlier reads saw; a read after an idle
// wait only starts the next measure. (The rates here are exact in binary, so that each pause
// is the nanosecond the arithmetic gives.)
TEST(PtyReaderPacer, PausesAsLongAsTheOutputsRateTakesToGatherItsShare) {
  using detail::Pacer;
  struct Read {
    std::size_t bytes;
    std::chrono::nanoseconds after;  // since the read before it
    bool paused;
  };
  const struct {
    const char* name;
    std::vector<Read> reads;
    std::chrono::nanoseconds pause;
  } cases[] = {
      {"before any read", {}, 250us},
      {"after reads with no pause before them", {{1024, 0ns, false}, {2048, 1000ns, false}}, 250us},
      {"a steady rate", {{1024, 0ns, false}, {2048, 65536ns, true}}, 81920ns},
      {"a slow rate, at most 1 ms", {{1024, 0ns, false}, {1024, 1048576ns, true}}, 1ms},
      {"a fast rate, at least 50 us", {{1024, 0ns, false}, {2048, 1024ns, true}}, 50us},
      {"two rates, averaged",
       {{1024, 0ns, false}, {2048, 65536ns, true}, {1024, 65536ns, true}},
       109226ns},
      {"a full read", {{1024, 0ns, false}, {4096, 131072ns, true}}, 54613ns},
      {"a full read slower than the rate before it",
       {{1024, 0ns, false}, {2048, 65536ns, true}, {4096, 262144ns, true}},
       54613ns},
      {"a read after an idle wait starts the measure",
       {{1024, 0ns, false}, {2048, 1ms, false}, {2048, 65536ns, true}},
       81920ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pacer pacer;
    auto at = detail::Clock::time_point{} + 1s;
    for (const auto& read : c.reads) {
      at += read.after;
      pacer.read(read.bytes, at, read.paused);
    }
    EXPECT_EQ(pacer.pause(), c.pause);
  }
}
}  // namespace
}  // namespace rovedizi::terminals

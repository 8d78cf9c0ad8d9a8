#include "harness/lossy_lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "harness/exit_report.h"
#include "harness/testing/run_async.h"

namespace rovedizi::harness {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The lines of `bytes`; the lines read into one string used again are checked to be the same.
std::vector<std::string> split_all(std::string_view bytes) {
  LineSplitter s;
  s.feed(bytes);
  std::vector<std::string> out;
  while (auto l = s.next()) out.push_back(*l);
  if (auto rest = s.finish()) out.push_back(*rest);
  LineSplitter reused;
  reused.feed(bytes);
  std::vector<std::string> again;
  std::string line = "left from before, longer than the lines";
  while (reused.next(line)) again.push_back(line);
  if (auto rest = reused.finish()) again.push_back(*rest);
  EXPECT_EQ(again, out) << bytes;
  return out;
}

TEST(LineSplitter, LineEndsAndInvalidBytes) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_all("a\r\nb\n"), (V{"a", "b"}));
  EXPECT_EQ(split_all("\r\n"), (V{""}));
  EXPECT_EQ(split_all("x\r"), (V{"x\r"}));
  EXPECT_EQ(split_all("one\nlast"), (V{"one", "last"}));
  EXPECT_EQ(split_all("a\xff"
                      "b\n"),
            (V{"a\xEF\xBF\xBD"
               "b"}));
  EXPECT_EQ(split_all(""), V{});
  EXPECT_EQ(split_all("abcdefgh\xC3\xA9\n12345678\n\xED\xA0\x80x\n"),
            (V{"abcdefgh\xC3\xA9", "12345678", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"}));
}

TEST(LineSplitter, OverLongLinesAreCutAtTheCapWhateverTheFeedSizes) {
  using V = std::vector<std::string>;
  struct Case {
    std::string bytes;
    std::size_t piece;  // fed in pieces of this many bytes
    V lines;
  } cases[] = {
      {"abcdefgh\nok\n", 3, V{"abcd", "ok"}},
      {"abcdefgh\nok\n", 100, V{"abcd", "ok"}},
      {"abcd\nabcde\n", 1, V{"abcd", "abcd"}},
      {"abcdefghij", 2, V{"abcd"}},                  // cut, and the unended rest is dropped
      {"abc\xC3\xA9\n", 100, V{"abc\xEF\xBF\xBD"}},  // the cut splits "é"
      {std::string(100000, 'x') + "\nlast", 8192, V{"xxxx", "last"}},
  };
  for (const auto& c : cases) {
    LineSplitter s(4);
    V out;
    LineSplitter reused(4);
    V again;
    std::string line;
    for (std::size_t i = 0; i < c.bytes.size(); i += c.piece) {
      s.feed(std::string_view(c.bytes).substr(i, c.piece));
      while (auto l = s.next()) out.push_back(*l);
      reused.feed(std::string_view(c.bytes).substr(i, c.piece));
      while (reused.next(line)) again.push_back(line);
    }
    if (auto rest = s.finish()) out.push_back(*rest);
    if (auto rest = reused.finish()) again.push_back(*rest);
    EXPECT_EQ(out, c.lines) << c.bytes.substr(0, 20);
    EXPECT_EQ(again, c.lines) << c.bytes.substr(0, 20);
  }
}

// The lines a LossyLines reader gives for `payload` written into a pipe. Payloads larger than
// a pipe holds are written beside the reader.
std::vector<std::string> read_through_pipe(const std::string& payload,
                                           std::size_t max_line = kMaxLineBytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    EXPECT_EQ(::write(fds[1], payload.data(), payload.size()),
              static_cast<ssize_t>(payload.size()));
    ::close(fds[1]);
  });
  std::vector<std::string> lines;
  testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    LossyLines reader(ex, fds[0], max_line);
    while (true) {
      auto line = co_await reader.next_line();
      if (!line || !*line) break;
      lines.push_back(**line);
    }
  });
  writer.join();
  return lines;
}

TEST(LossyLines, OverLongLineFromAPipeIsCutAndTheNextLineSurvives) {
  auto lines = read_through_pipe(std::string(1 << 20, 'z') + "\nafter\n", 1000);
  EXPECT_EQ(lines, (std::vector<std::string>{std::string(1000, 'z'), "after"}));
}

TEST(LossyLines, ReadsAPipeToItsEnd) {
  std::string big(100000, 'z');
  auto lines = read_through_pipe("first\r\n" + big + "\nlast");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "first");
  EXPECT_EQ(lines[1], big);
  EXPECT_EQ(lines[2], "last");
}

// A child writing one short line at a time keeps the stream busy, so the reader reads it
// straight from its descriptor between pauses; quiet spells hand it back to the reactor, and
// the end may come either way. Every line comes, in order, and a reader dropped while it holds
// the descriptor closes it.
TEST(LossyLines, BusySpellsQuietSpellsAndTheEndKeepEveryLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<std::string> sent;
  std::thread writer([&] {
    for (int spell = 0; spell < 3; ++spell) {
      for (int i = 0; i < 200; ++i) {
        std::string line = "spell " + std::to_string(spell) + " line " + std::to_string(i);
        sent.push_back(line);
        line += '\n';
        EXPECT_EQ(::write(fds[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
        std::this_thread::sleep_for(100us);
      }
      if (spell < 2) std::this_thread::sleep_for(30ms);
    }
    ::close(fds[1]);  // right after a busy spell
  });
  std::vector<std::string> lines;
  testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    LossyLines reader(ex, fds[0]);
    while (true) {
      auto line = co_await reader.next_line();
      if (!line || !*line) break;
      lines.push_back(**line);
    }
  });
  writer.join();
  EXPECT_EQ(lines, sent);

  ASSERT_EQ(::pipe(fds), 0);
  std::thread busy([&] {
    for (int i = 0; i < 50; ++i) {
      EXPECT_EQ(::write(fds[1], "x\n", 2), 2);
      std::this_thread::sleep_for(100us);
    }
  });
  testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    LossyLines reader(ex, fds[0]);
    // All of them, but not the end: the writer keeps its side open until the reader is gone.
    for (int i = 0; i < 50; ++i) co_await reader.next_line();
  });
  busy.join();
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // closed with the reader
  ::close(fds[1]);
}

TEST(StderrTail, KeepsTheLastSixTrimmedLines) {
  StderrTail tail;
  for (int i = 1; i <= 10; ++i) tail.push("  line " + std::to_string(i) + " \t");
  tail.push("   ");
  tail.push("");
  auto lines = tail.lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines.front(), "line 5");
  EXPECT_EQ(lines.back(), "line 10");
  StderrTail one;
  one.push(std::string(1000, 'x'));
  EXPECT_EQ(one.lines().at(0), std::string(700, 'x'));
}

TEST(ExitReportText, StatusTextsAndTailCut) {
  StderrTail empty;
  EXPECT_EQ(describe_unexpected_exit("Pi", 2 << 8, empty), "Pi exited unexpectedly (exit code 2)");
  EXPECT_EQ(describe_unexpected_exit("Pi", 9, empty),
            "Pi exited unexpectedly (killed by signal 9)");
  EXPECT_EQ(describe_exit_status(std::nullopt), "still running");
  EXPECT_EQ(describe_exit_status(0x7f), "unknown exit");
  StderrTail secret;
  secret.push("Authorization: Bearer tok123");
  EXPECT_EQ(describe_unexpected_exit("codex", 9, secret),
            "codex exited unexpectedly (killed by signal 9): Authorization: Bearer [REDACTED]");

  // The cut comes after the masking: a credential whose prefix the cut would take off is
  // still masked.
  StderrTail cut_secret;
  cut_secret.push("Authorization: Bearer SECRETTOKEN42");  // unmasked, the cut falls in "Bearer"
  cut_secret.push(std::string(700, 'y'));
  cut_secret.push(std::string(680, 'z'));
  auto masked = stderr_tail(cut_secret);
  ASSERT_TRUE(masked);
  EXPECT_EQ(masked->find("SECRETTOKEN42"), std::string::npos) << *masked;
  EXPECT_TRUE(masked->starts_with(" Bearer [REDACTED]\n")) << *masked;

  StderrTail full;
  for (int i = 0; i < 6; ++i) full.push(std::string(700, 'a' + i));
  auto text = stderr_tail(full);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 1400u);
  EXPECT_EQ(*text, std::string(699, 'e') + "\n" + std::string(700, 'f'));
  // A cut inside a multi-byte character moves forward to the next character.
  StderrTail wide;
  wide.push(std::string(698, 'a'));
  std::string euros;
  for (int i = 0; i < 300; ++i) euros += "\u20ac";  // three bytes each
  wide.push(euros);
  auto cut = stderr_tail(wide);
  ASSERT_TRUE(cut);
  EXPECT_LE(cut->size(), 1400u);
  EXPECT_NE(static_cast<unsigned char>((*cut)[0]) & 0xC0, 0x80);
  EXPECT_FALSE(stderr_tail(empty));
}

TEST(DrainedSignal, WaitEndsAtOnceWhenRaisedAndAfterTheLimitOtherwise) {
  std::chrono::steady_clock::duration early{}, late{};
  testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    DrainedSignal raised(ex);
    raised.raise();
    auto t0 = std::chrono::steady_clock::now();
    co_await wait_output_drained(raised);
    co_await wait_output_drained(raised);  // the permit stays
    early = std::chrono::steady_clock::now() - t0;
    DrainedSignal pending(ex);
    t0 = std::chrono::steady_clock::now();
    co_await wait_output_drained(pending);
    late = std::chrono::steady_clock::now() - t0;
  });
  EXPECT_LT(early, 100ms);
  EXPECT_GE(late, 190ms);
}

TEST(DrainedSignal, AWaiterBesideOneThatTimesOutStillSeesTheRaise) {
  asio::io_context io;
  DrainedSignal drained(io.get_executor());
  std::optional<bool> patient;
  std::optional<bool> hasty;
  auto wait_long = [&]() -> asio::awaitable<void> { patient = co_await drained.wait_for(1h); };
  // Times out while the other waits, then raises once the other has seen that timeout.
  auto wait_short = [&]() -> asio::awaitable<void> {
    hasty = co_await drained.wait_for(1ms);
    asio::post(io, [&] { drained.raise(); });
  };
  asio::co_spawn(io, wait_long, [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  asio::co_spawn(io, wait_short, [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  ASSERT_TRUE(hasty && patient);
  EXPECT_FALSE(*hasty);
  EXPECT_TRUE(*patient);
}

}  // namespace
}  // namespace rovedizi::harness

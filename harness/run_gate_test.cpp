#include "harness/run_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace rovedizi::harness {
namespace {

namespace asio = boost::asio;
using proto::HarnessKind;

// Runs the context until nothing is ready to run.
void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Two runs hold the family; the update marks it, waits for both to end, and a run that arrives
// meanwhile waits behind the update until it ends. Another family is never held up.
TEST(RunGate, UpdateWaitsForRunsAndNewRunsWaitForTheUpdate) {
  asio::io_context io;
  RunGate gate;
  std::vector<std::string> events;
  RunGate::Hold first, second, late, other, update;
  auto take = [&](RunGate::Hold& slot, HarnessKind kind, std::string name) {
    asio::co_spawn(
        io,
        [](RunGate& g, RunGate::Hold& out, HarnessKind k, std::string n,
           std::vector<std::string>& log) -> asio::awaitable<void> {
          out = co_await g.wait_for_harness(k);
          log.push_back(n);
        }(gate, slot, kind, std::move(name), events),
        asio::detached);
  };
  take(first, HarnessKind::Codex, "run 1");
  take(second, HarnessKind::Codex, "run 2");
  settle(io);
  EXPECT_EQ(gate.shared_holders(HarnessKind::Codex), 2u);

  gate.begin_update(HarnessKind::Codex);
  asio::co_spawn(
      io,
      [](RunGate& g, RunGate::Hold& out, std::vector<std::string>& log) -> asio::awaitable<void> {
        auto hold = co_await g.lock_exclusive(HarnessKind::Codex, [] { return false; });
        if (hold) out = std::move(*hold);
        log.push_back(hold ? "update" : "update cancelled");
      }(gate, update, events),
      asio::detached);
  take(late, HarnessKind::Codex, "late run");
  take(other, HarnessKind::Grok, "grok run");
  settle(io);
  EXPECT_EQ(events, (std::vector<std::string>{"run 1", "run 2", "grok run"}));

  first.release();
  settle(io);
  EXPECT_EQ(events.size(), 3u);  // one run still holds the family
  second.release();
  settle(io);
  EXPECT_EQ(events.back(), "update");
  EXPECT_TRUE(update.held());

  update.release();
  settle(io);
  EXPECT_EQ(events.back(), "update");  // still marked under update: the late run waits
  gate.end_update(HarnessKind::Codex);
  settle(io);
  EXPECT_EQ(events.back(), "late run");
  EXPECT_FALSE(gate.under_update(HarnessKind::Codex));
}

// An exclusive wait ends with none once its condition turns true and the gate is woken, and
// leaves the family to its runs.
TEST(RunGate, CancelledExclusiveWaitTakesNothing) {
  asio::io_context io;
  RunGate gate;
  bool cancel = false;
  std::optional<bool> got;
  RunGate::Hold run;
  asio::co_spawn(
      io,
      [](RunGate& g, RunGate::Hold& out) -> asio::awaitable<void> {
        out = co_await g.wait_for_harness(HarnessKind::Pi);
      }(gate, run),
      asio::detached);
  settle(io);
  asio::co_spawn(
      io,
      [](RunGate& g, bool& flag, std::optional<bool>& result) -> asio::awaitable<void> {
        auto hold = co_await g.lock_exclusive(HarnessKind::Pi, [&flag] { return flag; });
        result = hold.has_value();
      }(gate, cancel, got),
      asio::detached);
  settle(io);
  EXPECT_FALSE(got.has_value());
  cancel = true;
  gate.wake();
  settle(io);
  EXPECT_EQ(got, std::optional<bool>(false));
  EXPECT_EQ(gate.shared_holders(HarnessKind::Pi), 1u);
}

// A wait for the update mark returns when its family is marked, and at once when it already is;
// a mark of another family, or the runs' comings and goings, leave it waiting.
TEST(RunGate, AWaitForTheUpdateMarkReturnsOnceItsFamilyIsMarked) {
  asio::io_context io;
  RunGate gate;
  std::vector<std::string> marked;
  auto wait_mark = [&](HarnessKind kind, std::string name) {
    asio::co_spawn(
        io,
        [](RunGate& g, HarnessKind k, std::string n,
           std::vector<std::string>& log) -> asio::awaitable<void> {
          co_await g.wait_for_update_mark(k);
          log.push_back(n);
        }(gate, kind, std::move(name), marked),
        asio::detached);
  };
  wait_mark(HarnessKind::Codex, "codex");
  settle(io);
  RunGate::Hold run;
  asio::co_spawn(
      io,
      [](RunGate& g, RunGate::Hold& out) -> asio::awaitable<void> {
        out = co_await g.wait_for_harness(HarnessKind::Codex);
      }(gate, run),
      asio::detached);
  settle(io);
  run.release();
  gate.begin_update(HarnessKind::Grok);
  settle(io);
  EXPECT_TRUE(marked.empty());

  gate.begin_update(HarnessKind::Codex);
  settle(io);
  EXPECT_EQ(marked, std::vector<std::string>{"codex"});
  wait_mark(HarnessKind::Codex, "codex, marked already");
  settle(io);
  EXPECT_EQ(marked.back(), "codex, marked already");
  gate.end_update(HarnessKind::Codex);
  gate.end_update(HarnessKind::Grok);
}

}  // namespace
}  // namespace rovedizi::harness

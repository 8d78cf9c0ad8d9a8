// The Claude Code adapter under a fast stream: the real program (installed by npm into the
// build tree, or CLAUDE_CODE_EXECUTABLE) answers one turn of 5,000 text deltas from the fake
// model server, and the benchmark takes every event from the run. Each delta is one stream line
// of the program and one text event out of the adapter. Reported: those lines folded per second
// over the whole turn (start-up included) and while the text streams, and the engine's CPU time
// against the program's own (the goal is an engine CPU under a twentieth of the program's).
// And the same turn through the sessions engine and the documents host, alternately in a new
// chat and in a long one: what the engine folds into a long chat's document must not cost more
// than into a new one's.

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>

#include "bench/agent_flood.h"
#include "bench/cpu_time.h"
#include "bench/sessions_fixture.h"
#include "harness/adapters/linked_families.h"
#include "harness/claude/claude_harness.h"
#include "harness/claude/testing/real_claude.h"
#include "harness/testing/run_async.h"

namespace {

using rovedizi::bench::cpu_seconds;
using rovedizi::bench::reap_adopted;
using rovedizi::bench::run_as_the_engine;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace rovedizi::harness;

// CLAUDE_CODE_EXECUTABLE, or the program npm installs into the build tree.
std::optional<fs::path> claude_program() {
  if (const char* exe = std::getenv("CLAUDE_CODE_EXECUTABLE")) return fs::path(exe);
  return claude::testing::installed_claude();
}

void BM_ClaudeFloodTurn(benchmark::State& state) {
  const std::optional<fs::path> program = claude_program();
  if (!program) {
    state.SkipWithError("the Claude Code program is not installed");
    return;
  }
  ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
  testing::TempDir dir;
  fs::create_directories(dir.path() / "home");
  fs::create_directories(dir.path() / "config");
  claude::testing::FakeModelServer server(dir.path() / "requests.jsonl");
  std::size_t events = 0;
  std::size_t deltas = 0;
  bool failed = false;
  double streaming = 0;  // first delta to last, summed over the iterations
  double engine_cpu = 0;
  double program_cpu = 0;
  double seconds = 0;
  run_as_the_engine();
  for (auto _ : state) {
    double self_before = cpu_seconds(RUSAGE_SELF);
    double children_before = cpu_seconds(RUSAGE_CHILDREN);
    auto started_at = std::chrono::steady_clock::now();
    testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      claude::ClaudeHarness harness(
          ex, [&] { return std::expected<fs::path, HarnessError>(*program); });
      claude::testing::RunEnds ends(ex);
      RunConfig config;
      config.prompt = "FLOOD please";
      config.cwd = dir.path().string();
      config.environment =
          claude::testing::offline_env(server.port(), dir.path() / "home", dir.path() / "config");
      auto context = ends.context(nullptr);
      auto run = co_await harness.start_run(std::move(config), std::move(context));
      if (!run) {
        failed = true;
        co_return;
      }
      ends.commands->close();
      std::optional<std::chrono::steady_clock::time_point> first, last;
      while (auto e = co_await run->next()) {
        ++events;
        if (!std::holds_alternative<event::TextDelta>(e->value)) continue;
        ++deltas;
        last = std::chrono::steady_clock::now();
        if (!first) first = last;
      }
      if (first) streaming += std::chrono::duration<double>(*last - *first).count();
      co_await harness.wait_idle(std::chrono::seconds(10));
    });
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count();
    engine_cpu += cpu_seconds(RUSAGE_SELF) - self_before;
    reap_adopted();
    program_cpu += cpu_seconds(RUSAGE_CHILDREN) - children_before;
  }
  if (failed || deltas < 5000 * static_cast<std::size_t>(state.iterations())) {
    state.SkipWithError("the turn did not stream its 5,000 deltas");
    return;
  }
  state.counters["events"] = static_cast<double>(events) / state.iterations();
  state.counters["lines_per_s"] = deltas / seconds;
  state.counters["streaming_lines_per_s"] = streaming > 0 ? deltas / streaming : 0;
  state.counters["engine_cpu_s"] = engine_cpu / state.iterations();
  state.counters["program_cpu_s"] = program_cpu / state.iterations();
  state.counters["engine_over_program"] = program_cpu > 0 ? engine_cpu / program_cpu : 0;
  // Per streamed delta, start-up included, as the Cursor benchmark gives its engine's per frame.
  state.counters["engine_us_per_delta"] = engine_cpu * 1e6 / static_cast<double>(deltas);
  state.counters["program_us_per_delta"] = program_cpu * 1e6 / static_cast<double>(deltas);
}
BENCHMARK(BM_ClaudeFloodTurn)->Unit(benchmark::kMillisecond)->Iterations(3);

// Arg: entries in the long chat. Three flood turns in each chat (six in all), alternately in a
// new chat and in the long one, both watched by a viewer, through QueueMessage, the sessions engine
// and the documents host. Per turn of each chat: the engine's CPU (this process, from QueueMessage
// until the session is idle and the document stored) and the program's (its processes, running or
// reaped; the fake server left out); and the long chat's engine CPU as a ratio to the new chat's.
void BM_ClaudeFloodTurnInLongChat(benchmark::State& state) {
  const std::optional<fs::path> program = claude_program();
  if (!program) {
    state.SkipWithError("the Claude Code program is not installed");
    return;
  }
  testing::TempDir dir;
  claude::testing::FakeModelServer server(dir.path() / "requests.jsonl");
  if (server.port() <= 0) {
    state.SkipWithError("the fake model server did not start");
    return;
  }
  fs::create_directories(dir.path() / "home");
  fs::create_directories(dir.path() / "config");
  // The engine finds the program and the program its server through this process's
  // environment, as the engine's own children do; put back as it was at the end.
  auto vars =
      claude::testing::offline_env(server.port(), dir.path() / "home", dir.path() / "config");
  vars["CLAUDE_CODE_EXECUTABLE"] = program->string();
  vars["ROVEDIZI_NO_LOGIN_SHELL"] = "1";
  rovedizi::bench::ProcessEnvironment environment(vars);
  run_as_the_engine();
  const auto entries = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kTurns = 3;
  // The server is this process's child too: its CPU is not the program's.
  const std::vector<pid_t> not_the_program{server.pid()};
  struct Figures {
    rovedizi::bench::TurnChat chat;
    double program = 0;
  };
  double new_engine = 0, long_engine = 0, new_program = 0, long_program = 0;
  std::size_t turns = 0;
  for (auto _ : state) {
    Figures fresh, long_chat;
    rovedizi::bench::Bench b({}, [](asio::any_io_executor ex, rovedizi::util::EnvLookup env) {
      return linked_families(std::move(ex), std::move(env), {});
    });
    b.create_chat("chat-new", rovedizi::proto::HarnessKind::ClaudeCode);
    b.create_chat("chat-long", rovedizi::proto::HarnessKind::ClaudeCode);
    if (!fresh.chat.open(b, "chat-new") || !long_chat.chat.open(b, "chat-long")) {
      state.SkipWithError("a chat's document did not open");
      return;
    }
    rovedizi::bench::fill_long_chat(b, long_chat.chat.entry, entries);
    for (Figures* f : {&fresh, &long_chat}) {
      f->chat.viewer = std::make_unique<rovedizi::bench::Viewer>(b, f->chat.entry);
      f->chat.run_stays = true;  // the program waits for the chat's next message
    }
    for (std::size_t i = 0; i < kTurns; ++i) {
      for (Figures* f : {&fresh, &long_chat}) {
        const bool ended = rovedizi::bench::measure_agent_turn(b, f->chat, "FLOOD please",
                                                               not_the_program, f->program);
        if (!ended || f->chat.journaled->deltas < 5000 * (i + 1)) {
          state.SkipWithError("a chat's turn did not stream its 5,000 deltas and end idle");
          return;
        }
      }
    }
    new_engine += fresh.chat.cpu;
    long_engine += long_chat.chat.cpu;
    new_program += fresh.program;
    long_program += long_chat.program;
    turns += kTurns;
    state.SetIterationTime(long_chat.chat.wall / kTurns);
  }
  const double n = static_cast<double>(turns);
  state.counters["new_engine_cpu_s"] = new_engine / n;
  state.counters["long_engine_cpu_s"] = long_engine / n;
  state.counters["new_program_cpu_s"] = new_program / n;
  state.counters["long_program_cpu_s"] = long_program / n;
  state.counters["new_engine_over_program"] = new_program > 0 ? new_engine / new_program : 0;
  state.counters["long_engine_over_program"] = long_program > 0 ? long_engine / long_program : 0;
  state.counters["cpu_vs_new"] = new_engine > 0 ? long_engine / new_engine : 0;
}
BENCHMARK(BM_ClaudeFloodTurnInLongChat)
    ->Arg(2000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

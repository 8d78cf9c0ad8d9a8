// The Claude Code adapter under a fast stream: the real program (installed by npm into the
// build tree, or CLAUDE_CODE_EXECUTABLE) answers one turn of 5,000 text deltas from the fake
// model server, and the benchmark takes every event from the run. Each delta is one stream line
// of the program and one text event out of the adapter. Reported: those lines folded per second
// over the whole turn (start-up included) and while the text streams, and the engine's CPU time
// against the program's own (the goal is an engine CPU under a quarter of the program's).

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>

#include "bench/cpu_time.h"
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

void BM_ClaudeFloodTurn(benchmark::State& state) {
  std::optional<fs::path> program;
  if (const char* exe = std::getenv("CLAUDE_CODE_EXECUTABLE")) program = exe;
  if (!program) program = claude::testing::installed_claude();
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
      config.environment = {
          {"ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(server.port())},
          {"ANTHROPIC_API_KEY", "sk-fake-key"},
          {"HOME", (dir.path() / "home").string()},
          {"CLAUDE_CONFIG_DIR", (dir.path() / "config").string()},
          {"DISABLE_AUTOUPDATER", "1"},
          {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
      };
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
}
BENCHMARK(BM_ClaudeFloodTurn)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

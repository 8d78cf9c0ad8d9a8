// The Codex adapter under a fast stream: the real `codex app-server` (installed by npm into the
// build tree) answers one turn of 20,000 text deltas from the fake Responses server, and the
// benchmark takes every event from the run. Reported: text deltas the adapter folded per
// second, and the engine's CPU time against the app server's own. And the same turn through the
// whole engine (QueueMessage, the sessions engine, the journal, the documents host, a viewer),
// the app server kept running between turns.

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>

#include "bench/agent_flood.h"
#include "bench/cpu_time.h"
#include "harness/codex/codex_harness.h"
#include "harness/codex/testing/support.h"
#include "harness/testing/run_async.h"
#include "harness/testing/temp_dir.h"

namespace {

using rovedizi::bench::cpu_seconds;
using rovedizi::bench::reap_adopted;
using rovedizi::bench::run_as_the_engine;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace rovedizi::harness;

constexpr int kDeltas = 20000;

// The real program; none, with the benchmark skipped, when it is not available.
std::optional<fs::path> codex_program(benchmark::State& state) {
  std::string why;
  auto program = codex::testing::real_codex(why);
  if (!program) state.SkipWithError(("the real Codex program is not available: " + why).c_str());
  return program;
}

void BM_CodexDeltaFloodTurn(benchmark::State& state) {
  auto program = codex_program(state);
  if (!program) return;
  ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
  testing::TempDir dir;
  // Under /tmp the program cannot create its helper binaries: keep its home in the build tree.
  auto home = fs::path(ROVEDIZI_NPM_CODEX_DIR).parent_path() / "codex-bench-home";
  fs::remove_all(home);
  codex::testing::FakeResponses fake(
      dir.path(), R"({"default":{"text":"x ","deltas":)" + std::to_string(kDeltas) + "}}");
  codex::testing::write_codex_home(home, fake.port());
  codex::CodexSettings settings;
  settings.executable = *program;
  std::size_t deltas = 0;
  std::size_t text_bytes = 0;
  double engine_cpu = 0;
  double program_cpu = 0;
  double seconds = 0;
  run_as_the_engine();
  for (auto _ : state) {
    double self_before = cpu_seconds(RUSAGE_SELF);
    double children_before = cpu_seconds(RUSAGE_CHILDREN);
    auto started_at = std::chrono::steady_clock::now();
    testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      codex::CodexHarness harness(ex, settings);
      codex::testing::LiveRun live(ex);
      RunConfig config;
      config.prompt = "flood";
      config.cwd = dir.path().string();
      config.environment = {{"CODEX_HOME", home.string()}, {"FAKE_OPENAI_KEY", "sk-fake"}};
      config.sandbox = SandboxMode::WorkspaceWrite;
      config.bypass_permissions = true;
      auto run = co_await harness.start_run(std::move(config), live.context());
      if (!run) co_return;
      live.commands->close();
      while (auto e = co_await run->next()) {
        if (const auto* t = std::get_if<event::TextDelta>(&e->value)) {
          ++deltas;
          text_bytes += t->text.size();
        }
      }
    });
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count();
    engine_cpu += cpu_seconds(RUSAGE_SELF) - self_before;
    reap_adopted();
    program_cpu += cpu_seconds(RUSAGE_CHILDREN) - children_before;
  }
  fs::remove_all(home);
  if (text_bytes < std::size_t(kDeltas) * 2 * state.iterations()) {
    state.SkipWithError("the turn did not stream every delta");
    return;
  }
  state.counters["deltas_per_s"] = deltas / seconds;
  state.counters["engine_cpu_s"] = engine_cpu / state.iterations();
  state.counters["program_cpu_s"] = program_cpu / state.iterations();
  state.counters["engine_over_program"] = program_cpu > 0 ? engine_cpu / program_cpu : 0;
}
BENCHMARK(BM_CodexDeltaFloodTurn)->Unit(benchmark::kMillisecond)->Iterations(3);

// Three flood turns in a new chat watched by a viewer, through QueueMessage, the sessions engine
// and the documents host: per turn, the engine's CPU against the app server's (the fake server
// left out).
void BM_CodexFloodTurnWholePath(benchmark::State& state) {
  auto program = codex_program(state);
  if (!program) return;
  testing::TempDir dir;
  auto home = fs::path(ROVEDIZI_NPM_CODEX_DIR).parent_path() / "codex-bench-engine-home";
  fs::remove_all(home);
  codex::testing::FakeResponses fake(
      dir.path(), R"({"default":{"text":"x ","deltas":)" + std::to_string(kDeltas) + "}}");
  codex::testing::write_codex_home(home, fake.port());
  rovedizi::bench::AgentFlood flood;
  flood.harness = rovedizi::proto::HarnessKind::Codex;
  flood.prompt = "flood";
  flood.text_bytes = std::size_t(kDeltas) * 2;
  flood.vars = {{"CODEX_EXECUTABLE", program->string()},
                {"CODEX_HOME", home.string()},
                {"FAKE_OPENAI_KEY", "sk-fake"},
                {"ROVEDIZI_NO_LOGIN_SHELL", "1"}};
  rovedizi::bench::run_agent_flood(state, flood);
  fs::remove_all(home);
}
BENCHMARK(BM_CodexFloodTurnWholePath)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

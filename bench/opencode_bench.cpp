// The OpenCode adapter under a fast stream: the real `opencode serve` (installed by npm into
// the build tree) answers one turn of 5,000 text deltas from the fake model server; the
// benchmark takes every event from the run. Reported: the deltas per second over the whole
// turn and the engine's CPU time against the server's own (the goal is an engine CPU under a
// twentieth of the server's). And the same turn through the whole engine (QueueMessage, the
// sessions engine, the journal, the documents host, a viewer), the server kept running between
// turns.

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "bench/agent_flood.h"
#include "bench/cpu_time.h"
#include "harness/opencode/testing/support.h"
#include "harness/testing/temp_dir.h"

namespace {

using rovedizi::bench::cpu_seconds;
using rovedizi::bench::reap_adopted;
using rovedizi::bench::run_as_the_engine;

namespace fs = std::filesystem;
using namespace rovedizi::harness;

void BM_OpencodeFloodTurn(benchmark::State& state) {
  std::string why;
  auto program = opencode::testing::real_opencode(why);
  if (!program) {
    state.SkipWithError(why.c_str());
    return;
  }
  ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
  testing::TempDir dir;
  opencode::testing::FakeAnthropic fake(dir.path());
  opencode::OpencodeSettings settings;
  settings.executable = *program;
  settings.startup_timeout = std::chrono::seconds(120);
  const fs::path project = dir.path() / "project";
  fs::create_directories(project);
  std::size_t deltas = 0;
  bool failed = false;
  double engine_cpu = 0;
  double program_cpu = 0;
  double seconds = 0;
  run_as_the_engine();
  for (auto _ : state) {
    RunConfig config;
    config.prompt = "FLOOD please";
    config.cwd = project.string();
    config.model = "fake/fake-model";
    config.environment = opencode::testing::fake_environment(fake.port());
    config.sandbox = SandboxMode::DangerFullAccess;
    const double self_before = cpu_seconds(RUSAGE_SELF);
    const double children_before = cpu_seconds(RUSAGE_CHILDREN);
    const auto started_at = std::chrono::steady_clock::now();
    auto out = opencode::testing::run_session(settings, config, 1);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count();
    engine_cpu += cpu_seconds(RUSAGE_SELF) - self_before;
    reap_adopted();
    program_cpu += cpu_seconds(RUSAGE_CHILDREN) - children_before;
    if (out.error) failed = true;
    for (const auto& e : out.events)
      if (std::holds_alternative<event::TextDelta>(e.value)) ++deltas;
    // The server may join deltas; the text must hold all 5,000 tokens.
    const std::string text = opencode::testing::all_text(out.events);
    std::size_t tokens = 0;
    for (auto at = text.find("tok"); at != std::string::npos; at = text.find("tok", at + 3))
      ++tokens;
    if (tokens < 5000) failed = true;
  }
  if (failed) {
    state.SkipWithError("the turn did not stream its 5,000 tokens");
    return;
  }
  state.counters["deltas_per_s"] = deltas / seconds;
  state.counters["deltas"] = static_cast<double>(deltas) / state.iterations();
  state.counters["engine_cpu_s"] = engine_cpu / state.iterations();
  state.counters["program_cpu_s"] = program_cpu / state.iterations();
  state.counters["engine_over_program"] = program_cpu > 0 ? engine_cpu / program_cpu : 0;
}
BENCHMARK(BM_OpencodeFloodTurn)->Unit(benchmark::kMillisecond)->Iterations(3);

// Three flood turns in a new chat watched by a viewer, through QueueMessage, the sessions engine
// and the documents host: per turn, the engine's CPU against the server's (the fake server left
// out).
void BM_OpencodeFloodTurnWholePath(benchmark::State& state) {
  std::string why;
  auto program = opencode::testing::real_opencode(why);
  if (!program) {
    state.SkipWithError(why.c_str());
    return;
  }
  testing::TempDir dir;
  opencode::testing::FakeAnthropic fake(dir.path());
  rovedizi::bench::AgentFlood flood;
  flood.harness = rovedizi::proto::HarnessKind::Opencode;
  flood.text_bytes = rovedizi::bench::kFloodTextBytes;
  flood.vars = opencode::testing::fake_environment(fake.port());
  flood.vars["OPENCODE_EXECUTABLE"] = program->string();
  flood.vars["ROVEDIZI_NO_LOGIN_SHELL"] = "1";
  rovedizi::bench::run_agent_flood(state, flood);
}
BENCHMARK(BM_OpencodeFloodTurnWholePath)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

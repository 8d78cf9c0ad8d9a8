// The Pi adapter under a fast stream: the real `pi --mode rpc` (installed by npm with its node 22
// into the build tree) answers one turn of 5,000 text deltas from the project's fake Anthropic
// server, and the benchmark takes every event from the run. Reported: text deltas the adapter
// folded per second, and the engine's CPU time against Pi's own in the same run. And the same
// turn through the whole engine (QueueMessage, the sessions engine, the journal, the documents
// host, a viewer), Pi kept running between turns.

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdlib>

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>

#include "bench/agent_flood.h"
#include "bench/cpu_time.h"
#include "harness/pi/pi_harness.h"
#include "harness/pi/testing/support.h"
#include "harness/testing/run_async.h"
#include "harness/testing/temp_dir.h"

namespace {

using rovedizi::bench::cpu_seconds;
using rovedizi::bench::reap_adopted;
using rovedizi::bench::run_as_the_engine;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace rovedizi::harness;

constexpr std::size_t kDeltas = 5000;

void BM_PiDeltaFloodTurn(benchmark::State& state) {
  std::string why;
  auto program = pi::testing::real_pi(why);
  if (!program) {
    state.SkipWithError(("the real Pi program is not available: " + why).c_str());
    return;
  }
  ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
  ::signal(SIGPIPE, SIG_IGN);  // as the engine does
  testing::TempDir dir;
  testing::FakeServer fake(fs::path(ROVEDIZI_SOURCE_DIR) / "tests/fake_models/fake_anthropic.py",
                           {});
  auto home = dir.path() / "home";
  auto agent = pi::testing::write_agent_dir(home, fake.port());
  pi::PiSettings settings;
  settings.executable = *program;
  settings.agent_dir = agent;
  std::size_t deltas = 0;
  double engine_cpu = 0;
  double program_cpu = 0;
  double seconds = 0;
  run_as_the_engine();
  for (auto _ : state) {
    double self_before = cpu_seconds(RUSAGE_SELF);
    double children_before = cpu_seconds(RUSAGE_CHILDREN);
    auto started_at = std::chrono::steady_clock::now();
    testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      pi::PiHarness harness(ex, settings);
      testing::LiveRun live(ex);
      RunConfig config;
      config.prompt = "FLOOD";
      config.cwd = dir.path().string();
      config.environment = pi::testing::fake_environment(home);
      config.sandbox = SandboxMode::DangerFullAccess;
      auto run = co_await harness.start_run(std::move(config), live.context());
      if (!run) co_return;
      live.commands->close();
      while (auto e = co_await run->next()) {
        if (std::holds_alternative<event::TextDelta>(e->value)) ++deltas;
      }
      co_await harness.settle(std::chrono::seconds(10));
    });
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count();
    engine_cpu += cpu_seconds(RUSAGE_SELF) - self_before;
    reap_adopted();
    program_cpu += cpu_seconds(RUSAGE_CHILDREN) - children_before;
  }
  if (deltas < kDeltas * state.iterations()) {
    state.SkipWithError("the turn did not stream every delta");
    return;
  }
  state.counters["deltas_per_s"] = deltas / seconds;
  state.counters["engine_cpu_s"] = engine_cpu / state.iterations();
  state.counters["program_cpu_s"] = program_cpu / state.iterations();
  state.counters["engine_over_program"] = program_cpu > 0 ? engine_cpu / program_cpu : 0;
}
BENCHMARK(BM_PiDeltaFloodTurn)->Unit(benchmark::kMillisecond)->Iterations(3);

// Three flood turns in a new chat watched by a viewer, through QueueMessage, the sessions engine
// and the documents host: per turn, the engine's CPU against Pi's (the fake server left out).
void BM_PiFloodTurnWholePath(benchmark::State& state) {
  std::string why;
  auto program = pi::testing::real_pi(why);
  if (!program) {
    state.SkipWithError(("the real Pi program is not available: " + why).c_str());
    return;
  }
  ::signal(SIGPIPE, SIG_IGN);  // as the engine does
  testing::TempDir dir;
  testing::FakeServer fake(fs::path(ROVEDIZI_SOURCE_DIR) / "tests/fake_models/fake_anthropic.py",
                           {});
  auto home = dir.path() / "home";
  auto agent = pi::testing::write_agent_dir(home, fake.port());
  rovedizi::bench::AgentFlood flood;
  flood.harness = rovedizi::proto::HarnessKind::Pi;
  flood.prompt = "FLOOD";
  flood.text_bytes = rovedizi::bench::kFloodTextBytes;
  flood.vars = pi::testing::fake_environment(home);
  flood.vars["PI_EXECUTABLE"] = program->string();
  flood.vars["PI_CODING_AGENT_DIR"] = agent.string();
  flood.vars["ROVEDIZI_NO_LOGIN_SHELL"] = "1";
  rovedizi::bench::run_agent_flood(state, flood);
}
BENCHMARK(BM_PiFloodTurnWholePath)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

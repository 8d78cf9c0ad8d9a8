// The ACP adapter under a fast stream: Claude's ACP agent (installed by npm into the build
// tree) runs as Hermes and answers one turn of 5,000 text chunks from the fake model server;
// the benchmark takes every event from the run. Reported: the chunks per second over the whole
// turn and the engine's CPU time against the agent's own (the goal is an engine CPU under a
// twentieth of the agent's). And the same turn through the whole engine (QueueMessage, the
// sessions engine, the journal, the documents host, a viewer), the agent kept running between
// turns.

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>

#include "bench/agent_flood.h"
#include "bench/cpu_time.h"
#include "harness/acp/acp_harness.h"
#include "harness/acp/testing/support.h"
#include "harness/claude/testing/real_claude.h"
#include "harness/testing/run_async.h"

namespace {

using rovedizi::bench::cpu_seconds;
using rovedizi::bench::reap_adopted;
using rovedizi::bench::run_as_the_engine;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace rovedizi::harness;

// Claude's ACP agent as Hermes: a script in `dir` that runs it against `server` with a home in
// `dir`.
fs::path write_hermes(const fs::path& dir, const fs::path& program,
                      const claude::testing::FakeModelServer& server) {
  auto home = dir / "home";
  fs::create_directories(home / ".claude");
  auto wrapper = dir / "hermes";
  std::ofstream out(wrapper);
  out << "#!/bin/sh\n";
  for (const auto& [name, value] :
       claude::testing::offline_env(server.port(), home, home / ".claude"))
    out << "export " << name << "='" << value << "'\n";
  out << "exec '" << program.string() << "'\n";
  out.close();
  fs::permissions(wrapper, fs::perms::owner_all);
  return wrapper;
}

std::optional<fs::path> acp_agent(std::string& why) {
  return acp::testing::npm_program("@zed-industries/claude-agent-acp@0.23.1", "claude-agent-acp",
                                   why);
}

void BM_AcpFloodTurn(benchmark::State& state) {
  std::string why;
  auto program = acp_agent(why);
  if (!program) {
    state.SkipWithError(why.c_str());
    return;
  }
  ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
  testing::TempDir dir;
  claude::testing::FakeModelServer server(dir.path() / "requests.jsonl");
  auto wrapper = write_hermes(dir.path(), *program, server);
  std::size_t deltas = 0;
  bool failed = false;
  double engine_cpu = 0;
  double program_cpu = 0;
  double seconds = 0;
  run_as_the_engine();
  for (auto _ : state) {
    double self_before = cpu_seconds(RUSAGE_SELF);
    double children_before = cpu_seconds(RUSAGE_CHILDREN);
    auto started_at = std::chrono::steady_clock::now();
    testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      return testing::hold([&, ex]() -> asio::awaitable<void> {
        acp::AcpSettings settings;
        settings.executable = wrapper;
        acp::AcpHarness adapter(ex, acp::hermes_spec(), settings);
        acp::testing::LiveRun live(ex);
        RunConfig config;
        config.prompt = "FLOOD please";
        config.cwd = dir.path().string();
        config.bypass_permissions = true;
        auto run = co_await adapter.start_run(config, live.context());
        if (!run) {
          failed = true;
          co_return;
        }
        while (auto e = co_await run->next()) {
          if (std::holds_alternative<event::TextDelta>(e->value)) ++deltas;
          if (std::holds_alternative<event::Done>(e->value)) live.commands->close();
        }
        co_await adapter.settle(std::chrono::seconds(10));
      });
    });
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count();
    engine_cpu += cpu_seconds(RUSAGE_SELF) - self_before;
    reap_adopted();
    program_cpu += cpu_seconds(RUSAGE_CHILDREN) - children_before;
  }
  if (failed || deltas < 5000 * static_cast<std::size_t>(state.iterations())) {
    state.SkipWithError("the turn did not stream its 5,000 chunks");
    return;
  }
  state.counters["chunks_per_s"] = deltas / seconds;
  state.counters["engine_cpu_s"] = engine_cpu / state.iterations();
  state.counters["program_cpu_s"] = program_cpu / state.iterations();
  state.counters["engine_over_program"] = program_cpu > 0 ? engine_cpu / program_cpu : 0;
}
BENCHMARK(BM_AcpFloodTurn)->Unit(benchmark::kMillisecond)->Iterations(3);

// Three flood turns in a new Hermes chat watched by a viewer, through QueueMessage, the sessions
// engine and the documents host: per turn, the engine's CPU against the agent's (the fake
// server left out).
void BM_AcpFloodTurnWholePath(benchmark::State& state) {
  std::string why;
  auto program = acp_agent(why);
  if (!program) {
    state.SkipWithError(why.c_str());
    return;
  }
  testing::TempDir dir;
  claude::testing::FakeModelServer server(dir.path() / "requests.jsonl");
  rovedizi::bench::AgentFlood flood;
  flood.harness = rovedizi::proto::HarnessKind::Hermes;
  flood.text_bytes = rovedizi::bench::kFloodTextBytes;
  flood.vars = {{"HERMES_EXECUTABLE", write_hermes(dir.path(), *program, server).string()},
                {"ROVEDIZI_NO_LOGIN_SHELL", "1"}};
  rovedizi::bench::run_agent_flood(state, flood);
}
BENCHMARK(BM_AcpFloodTurnWholePath)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

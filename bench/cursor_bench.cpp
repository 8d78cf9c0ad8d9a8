// The Cursor adapter under a fast stream: a scripted shim stand-in
// (harness/cursor/testdata/scripted_shim.py as CURSOR_SDK_SHIM_EXECUTABLE) writes one turn of
// 20,000 (or 200,000) text frames, built beforehand and written at once so that the engine sets
// the pace, and the benchmark takes every event from the run. Reported: text frames the frame
// loop folded per second, from the first text event to the last (`frames_per_s`) and over the
// whole turn with its process starts (`turn_frames_per_s`), the engine's CPU time per turn and
// per frame (the turn's, start-up included, over its frames, as the other adapters' figures per
// delta are), and the stand-in's own CPU time. The engine's time is not set against the
// stand-in's: the stand-in does none of an agent's work (two interpreter starts and one write of
// frames made beforehand), so a ratio to it would say nothing of what the engine adds to a real
// agent's stream; the figures are absolute, to be read beside the other adapters' per delta.

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <map>

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>

#include "bench/cpu_time.h"
#include "harness/cursor/cursor_harness.h"
#include "harness/testing/live_run.h"
#include "harness/testing/run_async.h"
#include "harness/testing/temp_dir.h"

namespace {

using rovedizi::bench::cpu_seconds;

namespace asio = boost::asio;
using namespace rovedizi::harness;

using Clock = std::chrono::steady_clock;

struct Flood {
  std::size_t frames = 0;
  Clock::time_point first;
  Clock::time_point last;
};

asio::awaitable<Flood> flood_turn(asio::any_io_executor ex, cursor::CursorSettings settings,
                                  std::string cwd, std::int64_t frames) {
  cursor::CursorHarness harness(ex, settings);
  testing::LiveRun live(ex);
  RunConfig config;
  config.prompt = "flood";
  config.cwd = cwd;
  config.sandbox = SandboxMode::DangerFullAccess;
  config.environment["SHIM_FRAMES"] = std::to_string(frames);
  auto context = live.context();
  auto run = co_await harness.start_run(std::move(config), std::move(context));
  Flood flood;
  if (run) {
    live.commands->close();
    for (;;) {
      auto e = co_await run->next();
      if (!e) break;
      if (!std::holds_alternative<event::TextDelta>(e->value)) continue;
      flood.last = Clock::now();
      if (flood.frames++ == 0) flood.first = flood.last;
    }
  }
  co_await harness.settle(std::chrono::seconds(10));
  co_return flood;
}

void BM_CursorTextFrameFlood(benchmark::State& state) {
  ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
  testing::TempDir dir;
  std::map<std::string, std::string> overlay{
      {"CURSOR_SDK_SHIM_EXECUTABLE",
       std::string(ROVEDIZI_SOURCE_DIR) + "/harness/cursor/testdata/scripted_shim.py"},
      {"ROVEDIZI_CURSOR_STATE_DIR", (dir.path() / "state").string()}};
  cursor::CursorSettings settings;
  settings.env = [overlay](const std::string& name) -> std::optional<std::string> {
    if (auto it = overlay.find(name); it != overlay.end()) return it->second;
    return rovedizi::util::process_env()(name);
  };
  std::size_t frames = 0;
  double engine_cpu = 0;
  double shim_cpu = 0;
  double seconds = 0;
  double streaming = 0;
  for (auto _ : state) {
    double self_before = cpu_seconds(RUSAGE_SELF);
    double children_before = cpu_seconds(RUSAGE_CHILDREN);
    auto started_at = Clock::now();
    const Flood flood = testing::run_async([&](asio::any_io_executor ex) {
      return flood_turn(ex, settings, dir.path().string(), state.range(0));
    });
    seconds += std::chrono::duration<double>(Clock::now() - started_at).count();
    frames += flood.frames;
    streaming += std::chrono::duration<double>(flood.last - flood.first).count();
    engine_cpu += cpu_seconds(RUSAGE_SELF) - self_before;
    shim_cpu += cpu_seconds(RUSAGE_CHILDREN) - children_before;
  }
  if (frames < std::size_t(state.range(0)) * state.iterations()) {
    state.SkipWithError("the turn did not deliver every frame");
    return;
  }
  state.counters["frames_per_s"] = streaming > 0 ? frames / streaming : 0;
  state.counters["turn_frames_per_s"] = frames / seconds;
  state.counters["engine_cpu_s"] = engine_cpu / state.iterations();
  state.counters["engine_us_per_frame"] = frames > 0 ? engine_cpu * 1e6 / frames : 0;
  state.counters["shim_cpu_s"] = shim_cpu / state.iterations();
}
BENCHMARK(BM_CursorTextFrameFlood)
    ->Arg(20000)
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

// Visual script checks beside the stock `lua5.4` interpreter in the same run (installed by
// `make bench`): (1) the whole dry run of a script that builds a 10,000-node table tree at the
// top level and returns a 4,000-node view, beside lua5.4 building the same tree (goal: at most
// 2.5x); (2) 10^8 additions under the budget hook beside lua5.4 without one (goal: at most
// 1.10x); (3) budget accuracy as counters: an endless loop's refusal time (goal 250-262.5 ms)
// and a growing table's peak memory at its refusal (goal 95-100% of 64 MiB).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "process/blocking_child.h"
#include "visual/run.h"
#include "visual/script/vm.h"

namespace {

namespace process = rovedizi::process;
namespace visual = rovedizi::visual;
using Clock = std::chrono::steady_clock;

// Plain Lua as well as Luau: both sides run the same text.
constexpr const char* kTreeScript = R"(
local rows = {}
for i = 1, 2000 do
  rows[i] = ui.row { ui.text("item " .. i), ui.stat { value = i * 3, label = "n" },
                     ui.text { "x", "y" }, ui.rule() }
end
local shown = {}
for i = 1, 799 do shown[i] = rows[i] end
for i = 1, 4 do shown[#shown + 1] = ui.text("more " .. i) end
local view = ui.column(shown)
return function() return view end
)";

// The constructors of the `ui` prelude, for the stock interpreter.
constexpr const char* kLuaShim = R"(
local ui = {}
for _, kind in ipairs({ "column", "row", "text", "stat", "rule" }) do
  ui[kind] = function(props)
    if type(props) ~= "table" or rawget(props, "__kind") ~= nil then props = { props } end
    props.__kind = kind
    return props
  end
end
)";

constexpr const char* kAdditions = "local s = 0 for i = 1, 100000000 do s = s + i end return s";

// Runs `body` in lua5.4 and returns the CPU seconds it printed, or a negative value.
double lua54_seconds(const std::string& body) {
  const std::string script = "local started = os.clock() " + body +
                             " io.write(string.format('%.9f', os.clock() - started))";
  process::ChildCommand command("lua5.4");
  command.arg("-e").arg(script);
  command.stderr_mode = process::Stdio::Null;
  auto child = process::BlockingChild::start(std::move(command));
  if (!child) return -1;
  child->wait_output(Clock::now() + std::chrono::minutes(5));
  child->reap();
  const std::string out = child->output(process::BlockingChild::Stream::Stdout);
  try {
    return std::stod(out);
  } catch (...) {
    return -1;
  }
}

std::shared_ptr<const std::atomic<bool>> no_stop() {
  return std::make_shared<std::atomic<bool>>(false);
}

void BM_DryRunTree(benchmark::State& state) {
  auto assets = std::make_shared<visual::AssetTable>();
  for (auto _ : state) {
    const auto started = Clock::now();
    auto result = visual::run_script(kTreeScript, visual::seed_of("v:bench"), assets, no_stop());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    if (!result) return state.SkipWithError(visual::to_string(result.error()).c_str());
  }
}

void BM_Lua54Tree(benchmark::State& state) {
  const std::string body =
      std::string(kLuaShim) + " local view = (function() " + kTreeScript + " end)()() ";
  for (auto _ : state) {
    const double seconds = lua54_seconds(body);
    if (seconds < 0) return state.SkipWithError("lua5.4 cannot be run (make bench installs it)");
    state.SetIterationTime(seconds);
  }
}

void BM_BudgetedAdditions(benchmark::State& state) {
  for (auto _ : state) {
    auto vm = visual::script::Vm::create(no_stop());
    if (!vm) return state.SkipWithError(visual::script::to_string(vm.error()).c_str());
    const auto started = Clock::now();
    auto done = (*vm)->run_chunk(kAdditions, std::chrono::minutes(5));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    if (!done) return state.SkipWithError(visual::script::to_string(done.error()).c_str());
  }
}

void BM_Lua54Additions(benchmark::State& state) {
  for (auto _ : state) {
    const double seconds =
        lua54_seconds(std::string("local function f() ") + kAdditions + " end f()");
    if (seconds < 0) return state.SkipWithError("lua5.4 cannot be run (make bench installs it)");
    state.SetIterationTime(seconds);
  }
}

void BM_TimeBudgetAccuracy(benchmark::State& state) {
  double worst = 0, best = 1e9;
  for (auto _ : state) {
    const auto started = Clock::now();
    auto result = visual::run_script("while true do end", 1, {}, no_stop());
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    state.SetIterationTime(ms / 1000);
    if (result || result.error().which != visual::RunError::Case::Script ||
        result.error().script.which != visual::script::VmError::Case::TimeBudget)
      return state.SkipWithError("the endless loop was not refused by the time budget");
    worst = std::max(worst, ms);
    best = std::min(best, ms);
  }
  state.counters["refused_after_ms_min"] = best;
  state.counters["refused_after_ms_max"] = worst;
}

void BM_MemoryBudgetAccuracy(benchmark::State& state) {
  double percent = 0;
  for (auto _ : state) {
    auto vm = visual::script::Vm::create(no_stop());
    if (!vm) return state.SkipWithError(visual::script::to_string(vm.error()).c_str());
    const auto started = Clock::now();
    auto done = (*vm)->run_chunk(
        "local t = {} local i = 0 while true do i = i + 1 t[i] = string.rep('x', 1000) .. i end",
        std::chrono::minutes(1));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    if (done || done.error().which != visual::script::VmError::Case::OutOfMemory)
      return state.SkipWithError("the growing table was not refused by the memory budget");
    percent = 100.0 * static_cast<double>((*vm)->peak_memory()) /
              static_cast<double>(visual::script::kMemoryLimit);
  }
  state.counters["refused_at_percent_of_64MiB"] = percent;
}

}  // namespace

BENCHMARK(BM_DryRunTree)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Lua54Tree)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_BudgetedAdditions)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Lua54Additions)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TimeBudgetAccuracy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_MemoryBudgetAccuracy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

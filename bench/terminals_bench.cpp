// A fast program in an engine terminal, beside its anchors in the same run: `yes | head -c
// 200M` typed into a bash login shell on the real engine (OpenTerminal, WriteTerminal), its
// output read back through SubscribeTerminal items by a WebSocket client on 127.0.0.1 (Base64
// decoded, as the application does), from the typed line to the exit item; beside the same
// pipeline into `cat > /dev/null`, and through util-linux `script -qfc` (a pseudo-terminal
// copied to a file by a program made for that). The anchors run first, so the engine's case
// reports its share of both from the same run (`vs_cat`, `vs_script`) and the engine's CPU over
// the wall time (`engine_cores`), beside script's own CPU for the same relay (`relay_cores`).
// Goal: at least script's rate, under 0.05 of a core.
//
// Every figure is the program's 200 MiB over the wall time (`program_mb_per_s`, MB = 10^6
// bytes). A terminal turns each "\n" into "\r\n", so a terminal delivers 300 MiB:
// `delivered_mb_per_s` is what the client decoded.
#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <stdexcept>
#include <string>

#include "bench/engine_process.h"
#include "process/blocking_child.h"
#include "util/base64.h"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace process = rovedizi::process;
using namespace rovedizi;
using Clock = std::chrono::steady_clock;

constexpr double kProgramBytes = 200.0 * 1024 * 1024;
constexpr std::string_view kPipeline = "yes | head -c 200M";
// The longest one run of the pipeline may take, in the engine or as an anchor (about 50 s at
// the rate of a pseudo-terminal on the machines measured so far).
constexpr auto kRunLimit = std::chrono::seconds(240);

// The anchors' rates in MB/s, set by their cases for the engine's comparison.
double cat_rate = 0;
double script_rate = 0;

struct Outcome {
  double seconds = 0;
  double delivered = 0;
  std::int32_t exit_code = -1;
};

// The value of `"key":"` up to the next quote (Base64 and the type words hold no escapes).
std::string_view string_field(std::string_view line, std::string_view key) {
  const std::string marker = "\"" + std::string(key) + "\":\"";
  const auto at = line.find(marker);
  if (at == std::string_view::npos) return {};
  const auto start = at + marker.size();
  return line.substr(start, line.find('"', start) - start);
}

// Opens a terminal, subscribes, types the pipeline and reads every item up to the exit.
asio::awaitable<Outcome> run_in_terminal(std::uint16_t port, std::string token, std::string cwd) {
  auto client = co_await bench::RawClient::connect(port, token, 4 * 1024 * 1024);
  json::object open{{"chatId", ""}, {"cwd", cwd}, {"cols", 80}, {"rows", 24}};
  const std::string open_frame = bench::call_frame(1, "OpenTerminal", json::serialize(open));
  co_await client->write(open_frame);
  std::string id;
  while (id.empty()) {
    auto message = co_await client->read();
    for (auto line : bench::frame_lines(message)) {
      auto reply = json::parse(line);
      if (const auto* err = reply.as_object().if_contains("err"))
        throw std::runtime_error("OpenTerminal: " + std::string(err->as_string()));
      id = std::string(reply.at("ok").at("id").as_string());
    }
  }
  const std::string subscribe =
      bench::call_frame(2, "SubscribeTerminal", json::serialize(json::object{{"terminalId", id}}));
  co_await client->write(subscribe);
  const std::string typed = std::string(kPipeline) + "; exit 7\r";
  const std::string write = bench::call_frame(
      3, "WriteTerminal",
      json::serialize(json::object{{"terminalId", id}, {"data", util::base64_encode(typed)}}));
  Outcome out;
  const auto start = Clock::now();
  co_await client->write(write);
  for (bool ended = false; !ended;) {
    if (Clock::now() - start > kRunLimit)
      throw std::runtime_error("the terminal's output did not end within the time limit");
    auto message = co_await client->read();
    for (auto line : bench::frame_lines(message)) {
      if (!line.starts_with(R"({"id":2,)")) {
        if (line.find(R"("err")") != std::string_view::npos)
          throw std::runtime_error("terminal call failed: " + std::string(line.substr(0, 300)));
        continue;
      }
      if (line.find(R"("err":)") != std::string_view::npos)
        throw std::runtime_error("SubscribeTerminal: " + std::string(line.substr(0, 300)));
      if (line.find(R"("done":true)") != std::string_view::npos) {
        ended = true;
        break;
      }
      const auto type = string_field(line, "type");
      if (type == "exit") {
        const auto code = line.find(R"("exitCode":)");
        if (code != std::string_view::npos) out.exit_code = std::atoi(line.data() + code + 11);
        ended = true;
        break;
      }
      auto bytes = util::base64_decode(string_field(line, "data"));
      if (!bytes) throw std::runtime_error("an item's data is not Base64");
      out.delivered += static_cast<double>(bytes->size());
    }
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  co_return out;
}

void BM_EngineTerminal(benchmark::State& state) {
  bench::EngineProcess engine(bench::EnvChanges{{"SHELL", "/bin/bash"}});
  engine.wait_quiet();
  double seconds = 0, delivered = 0, engine_cpu = 0;
  for (auto _ : state) {
    const double cpu_before = bench::process_cpu_seconds(engine.pid());
    Outcome out;
    try {
      asio::io_context io;
      auto future =
          asio::co_spawn(io, run_in_terminal(engine.port(), engine.token(), engine.dir().string()),
                         asio::use_future);
      io.run();
      out = future.get();
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      return;
    }
    engine_cpu += bench::process_cpu_seconds(engine.pid()) - cpu_before;
    if (out.exit_code != 7) {
      state.SkipWithError("the shell did not end with the typed exit");
      return;
    }
    // The terminal's CR LF for every LF: at least 1.5 x the program's bytes must arrive.
    if (out.delivered < kProgramBytes * 1.5) {
      state.SkipWithError("output was lost on the way");
      return;
    }
    state.SetIterationTime(out.seconds);
    seconds += out.seconds;
    delivered += out.delivered;
  }
  const double n = static_cast<double>(state.iterations());
  const double rate = kProgramBytes * n / seconds / 1e6;
  state.counters["program_mb_per_s"] = rate;
  state.counters["delivered_mb_per_s"] = delivered / seconds / 1e6;
  state.counters["engine_cpu_s"] = engine_cpu / n;
  state.counters["engine_cores"] = engine_cpu / seconds;
  if (cat_rate > 0) state.counters["vs_cat"] = rate / cat_rate;
  if (script_rate > 0) state.counters["vs_script"] = rate / script_rate;
}

// Runs `command` with its output thrown away; the wall time, and in `own_cpu` the CPU the
// program itself spent (its children's not counted: for `script`, what the relay cost). A run
// past kRunLimit is killed with its process group and fails.
double run_program(process::ChildCommand command, double& own_cpu) {
  command.stdout_mode = process::Stdio::Null;
  command.stderr_mode = process::Stdio::Null;
  const std::string program = command.program;
  const auto start = Clock::now();
  auto child = process::BlockingChild::start(std::move(command));
  if (!child) throw std::runtime_error("could not start " + program);
  if (!child->wait_exit(start + kRunLimit)) {
    child->kill_group();
    child->reap();
    throw std::runtime_error("anchor did not end within the time limit: " + program);
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  // Exited but not reaped yet, its own times are still there to read.
  own_cpu = bench::process_cpu_seconds(child->pid());
  const int status = child->reap();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("anchor failed: " + program);
  return took;
}

// The anchor's rate in MB/s, or 0 when a run failed (the case then says why). With
// `relay_cpu`, its counters also give the program's own CPU over the wall time.
double anchor(benchmark::State& state, const process::ChildCommand& command, bool relay_cpu) {
  double seconds = 0, cpu = 0;
  for (auto _ : state) {
    double took = 0, own = 0;
    try {
      took = run_program(command, own);
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      return 0;
    }
    state.SetIterationTime(took);
    seconds += took;
    cpu += own;
  }
  const double n = static_cast<double>(state.iterations());
  const double rate = kProgramBytes * n / seconds / 1e6;
  state.counters["program_mb_per_s"] = rate;
  if (relay_cpu) {
    state.counters["relay_cpu_s"] = cpu / n;
    state.counters["relay_cores"] = cpu / seconds;
  }
  return rate;
}

process::ChildCommand shell(const std::string& script) {
  process::ChildCommand command("/bin/sh");
  command.args = {"-c", script};
  return command;
}

void BM_CatAnchor(benchmark::State& state) {
  cat_rate = anchor(state, shell(std::string(kPipeline) + " | cat > /dev/null"), false);
}
BENCHMARK(BM_CatAnchor)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// `script` copies its pseudo-terminal to standard output (here /dev/null); its typescript file
// is /dev/null too. Standard input is /dev/null: nothing is typed. It is started itself, not
// through a shell, so that `relay_cores` is the relay's own CPU (script's, without the shell
// and the pipeline it runs), the figure to set beside the engine's `engine_cores`.
void BM_ScriptAnchor(benchmark::State& state) {
  process::ChildCommand command("/usr/bin/script");
  command.args = {"-qfc", std::string(kPipeline), "/dev/null"};
  script_rate = anchor(state, command, true);
}
BENCHMARK(BM_ScriptAnchor)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK(BM_EngineTerminal)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

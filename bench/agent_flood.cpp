#include "bench/agent_flood.h"

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <boost/json.hpp>

#include "bench/cpu_time.h"
#include "harness/adapters/linked_families.h"

namespace rovedizi::bench {

namespace asio = boost::asio;
namespace fs = std::filesystem;

ProcessEnvironment::ProcessEnvironment(const std::map<std::string, std::string>& vars) {
  for (const auto& [name, value] : vars) {
    const char* old = std::getenv(name.c_str());
    before_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

ProcessEnvironment::~ProcessEnvironment() {
  for (const auto& [name, value] : before_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

bool measure_agent_turn(Bench& b, TurnChat& chat, const std::string& text,
                        std::span<const pid_t> not_the_program, double& program) {
  const double program_before = descendants_cpu_seconds(not_the_program);
  const bool ended = measure_turn(b, chat, text);
  reap_adopted();
  program += descendants_cpu_seconds(not_the_program) - program_before;
  return ended;
}

void run_agent_flood(benchmark::State& state, const AgentFlood& flood) {
  ProcessEnvironment environment(flood.vars);
  run_as_the_engine();
  const std::vector<pid_t> not_the_program = child_processes();
  double engine = 0, program = 0;
  std::size_t turns = 0, deltas = 0;
  for (auto _ : state) {
    Bench b(flood.vars, [](asio::any_io_executor ex, util::EnvLookup env) {
      return harness::linked_families(std::move(ex), std::move(env), {});
    });
    TurnChat chat;
    b.create_chat("chat-new", flood.harness);
    if (!chat.open(b, "chat-new")) {
      state.SkipWithError("the chat's document did not open");
      return;
    }
    chat.viewer = std::make_unique<Viewer>(b, chat.entry);
    chat.run_stays = true;  // the program waits for the chat's next message
    double spent = 0;
    for (std::size_t i = 0; i < flood.turns; ++i) {
      const bool ended = measure_agent_turn(b, chat, flood.prompt, not_the_program, spent);
      if (!ended || chat.journaled->text_bytes < flood.text_bytes * (i + 1)) {
        const auto row = b.engine->status_row(chat.id);
        const std::string why =
            "turn " + std::to_string(i + 1) + " did not stream its whole text and end idle: " +
            std::to_string(chat.journaled->text_bytes) + " text bytes, " +
            std::to_string(chat.journaled->finished) + " done, " +
            (row ? boost::json::serialize(registry::session_status_str(row->status)) : "no row");
        state.SkipWithError(why.c_str());
        return;
      }
    }
    // The runs still live once the turns are done: 1 where the program stayed between them.
    state.counters["live_runs"] = static_cast<double>(b.engine->live_count());
    engine += chat.cpu;
    program += spent;
    turns += flood.turns;
    deltas += chat.journaled->deltas;
    state.SetIterationTime(chat.wall / static_cast<double>(flood.turns));
  }
  const double n = static_cast<double>(turns);
  state.counters["deltas"] = static_cast<double>(deltas) / n;
  state.counters["engine_cpu_s"] = engine / n;
  state.counters["program_cpu_s"] = program / n;
  state.counters["engine_over_program"] = program > 0 ? engine / program : 0;
  state.counters["engine_us_per_delta"] =
      deltas > 0 ? engine * 1e6 / static_cast<double>(deltas) : 0;
}

}  // namespace rovedizi::bench

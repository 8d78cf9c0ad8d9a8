#pragma once

// A real agent's turns through the whole engine, as the agent families' benchmarks weigh them
// against the program's own CPU: QueueMessage's handler, the sessions engine with the linked
// adapters, the journal, the documents host and its store, and a viewer of the transcript.

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/sessions_fixture.h"
#include "proto/harness_kind.h"

namespace rovedizi::bench {

// Sets variables of this process's environment and puts back, when it goes, what they were.
class ProcessEnvironment {
 public:
  explicit ProcessEnvironment(const std::map<std::string, std::string>& vars);
  ~ProcessEnvironment();
  ProcessEnvironment(const ProcessEnvironment&) = delete;
  ProcessEnvironment& operator=(const ProcessEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> before_;
};

// measure_turn of a real agent, with the CPU its processes spent in the turn (this process's
// descendants but `not_the_program`, running or reaped) added to `program`.
bool measure_agent_turn(Bench& b, TurnChat& chat, const std::string& text,
                        std::span<const pid_t> not_the_program, double& program);

// The text of the fake Anthropic server's FLOOD answer: 5,000 deltas "tok0 " to "tok4999 ".
inline constexpr std::size_t kFloodTextBytes = 38890;

// An agent family's flood turn.
struct AgentFlood {
  proto::HarnessKind harness = proto::HarnessKind::ClaudeCode;
  std::string prompt = "FLOOD please";
  // The text a turn streams, at least.
  std::size_t text_bytes = 0;
  // Set in this process's environment while it runs and read through the engine's own lookup:
  // where the engine finds the program, and the program its fake server.
  std::map<std::string, std::string> vars;
  std::size_t turns = 3;
};

// Runs the flood's turns in a new chat watched by a viewer, the program kept running between
// them, once per iteration. Per turn: the engine's CPU (this process, from QueueMessage until
// the session is idle and the document stored) and the program's (its processes, the fake
// servers started before the call left out), their ratio and the engine's per text delta.
void run_agent_flood(benchmark::State& state, const AgentFlood& flood);

}  // namespace rovedizi::bench

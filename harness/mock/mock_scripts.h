#pragma once

// The mock's scripts as tasks: the paced list player, the question script and the fan-out
// script. Each plays into one run's stream and ends after its last event, when the reader
// goes, or when the run is stopped or interrupted. Engine-thread use.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "harness/agent_event.h"
#include "harness/mock/mock_settings.h"
#include "harness/run_config.h"
#include "harness/run_context.h"
#include "harness/run_handle.h"

namespace rovedizi::harness::mock {

// One run's ends: the stream sender and the run's context.
class ScriptRun {
 public:
  ScriptRun(RunEventSender events, RunContext context, boost::asio::any_io_executor executor);

  // Sends one event; false when the reader is gone or the run was stopped or interrupted.
  boost::asio::awaitable<bool> send(AgentEvent event);
  // Waits `ms` milliseconds; false when the run was stopped or interrupted meanwhile (the
  // wait then ends at once).
  boost::asio::awaitable<bool> pause(std::uint64_t ms);
  // Asks the user through the run's input bridge; no answers without a bridge.
  boost::asio::awaitable<std::vector<UserInputAnswer>> ask(std::vector<UserInputQuestion> q);

 private:
  bool ended();

  RunEventSender events_;
  RunContext context_;
  boost::asio::any_io_executor executor_;
  std::uint64_t interrupts_at_start_ = 0;
};

// Plays the script the settings and the prompt select.
// `rights` is the line the settings script answers (run_rights).
boost::asio::awaitable<void> play_script(ScriptRun run, MockSettings settings,
                                         std::vector<AgentEvent> demo, std::string prompt,
                                         std::string rights);

// "sandbox: <word>, approvals: bypassed|asked" for the run `config` starts.
std::string run_rights(const RunConfig& config);

// The question script and its two questions.
std::vector<UserInputQuestion> decision_questions();
boost::asio::awaitable<void> ask_decisions(ScriptRun& run, std::uint64_t delay_ms);

// The fan-out script: `scouts` (1 to 200) scripted subagents, outcomes `delay_ms` apart.
boost::asio::awaitable<void> fan_out_scouts(ScriptRun& run, std::uint64_t scouts,
                                            std::uint64_t delay_ms);
AgentEvent fanout_subagent_event(std::uint64_t scout, AgentEvent event);
std::string scout_title(std::uint64_t scout);

}  // namespace rovedizi::harness::mock

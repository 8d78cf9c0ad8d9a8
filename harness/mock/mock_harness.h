#pragma once

// The mock agent family: scripted turns without any agent program, for demonstrations and for
// testing the road from a queued message to a folded transcript. Every operation answers from
// built-in data. A run picks its script from the settings (mock_settings.h) and the prompt:
// the question script, "/error <msg>", "/fanout [N]" or the demo script with its sections.
//
// Engine-thread use: each run is one task of the mock's own task tracker, feeding the run's
// stream; dropping the mock cancels the runs still going. A run ends early, dropping the rest
// of its script, when its reader goes, when the stop watch turns true or when the turn is
// interrupted; a paced pause notices that within 20 ms.

#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "harness/family_harness.h"
#include "harness/harness.h"
#include "harness/mock/traits.h"
#include "util/env.h"
#include "util/task_tracker.h"

namespace rovedizi::harness::mock {

class MockHarness : public FamilyHarness {
 public:
  // `demo` is the demo event list; `env` the environment the settings are read from at every
  // run.
  MockHarness(boost::asio::any_io_executor executor, std::vector<AgentEvent> demo,
              util::EnvLookup env = util::process_env());

  bool is_installed() const override { return true; }
  std::optional<std::filesystem::path> executable_path() const override { return std::nullopt; }
  bool reports_turn_end() const override { return false; }
  bool reports_continuation_end() const override { return false; }
  bool parks_between_turns() const override { return false; }
  bool can_apply_live(const RunConfig&, const RunConfig&) const override { return false; }
  boost::asio::awaitable<HarnessResult<std::vector<Model>>> discover_models() const override;
  HarnessResult<std::optional<ModelDiscoveryContext>> discovery_context() const override {
    return std::nullopt;
  }
  // A title run is an ordinary mock turn.
  boost::asio::awaitable<HarnessResult<RunHandle>> generate_title(
      RunConfig config, RunContext context) const override;
  boost::asio::awaitable<HarnessResult<RunHandle>> start_run(RunConfig config,
                                                             RunContext context) const override;

  // How many runs are playing now.
  std::size_t live_runs() const { return tasks_.size(); }

 private:
  HarnessResult<RunHandle> start(RunConfig config, RunContext context) const;

  boost::asio::any_io_executor executor_;
  const std::vector<AgentEvent> demo_;
  const util::EnvLookup env_;
  mutable util::TaskTracker tasks_;
  // Agent-run starts so far (title runs are not counted).
  mutable std::uint64_t starts_ = 0;
};

// The mock's model catalog: "mock-1" (medium) and "mock-fable-5" (low to xhigh).
std::vector<Model> mock_models();

}  // namespace rovedizi::harness::mock

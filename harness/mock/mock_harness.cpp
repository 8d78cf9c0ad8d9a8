/*
 * Starts mock turns and hands the caller the reading end while the script plays in the background.
 * Both start_run and generate_title lead to start, which reads the settings, opens an event stream
 * and spawns play_script with the writing end. The caller gets its handle without waiting for the
 * script to finish.
 */
#include "harness/mock/mock_harness.h"

#include <memory>

#include "harness/mock/mock_scripts.h"

namespace rovedizi::harness::mock {

MockHarness::MockHarness(boost::asio::any_io_executor executor, std::vector<AgentEvent> demo,
                         util::EnvLookup env)
    : FamilyHarness(family_traits()),
      executor_(executor),
      demo_(std::move(demo)),
      env_(std::move(env)),
      tasks_(executor) {}

std::vector<Model> mock_models() {
  Model one{"mock-1", "Mock 1", std::nullopt, {ReasoningEffort::Medium}, {}};
  Model fable{"mock-fable-5",
              "Fable 5",
              std::nullopt,
              {ReasoningEffort::Low, ReasoningEffort::Medium, ReasoningEffort::High,
               ReasoningEffort::Xhigh},
              {}};
  return {std::move(one), std::move(fable)};
}

boost::asio::awaitable<HarnessResult<std::vector<Model>>> MockHarness::discover_models() const {
  co_return mock_models();
}

boost::asio::awaitable<HarnessResult<RunHandle>> MockHarness::generate_title(
    RunConfig config, RunContext context) const {
  co_return start(std::move(config), std::move(context));
}

boost::asio::awaitable<HarnessResult<RunHandle>> MockHarness::start_run(RunConfig config,
                                                                        RunContext context) const {
  // Failed starts count too, so the failures come first: with start_failures at 2, calls 0 and 1
  // return the error and call 2 plays.
  if (starts_++ < read_settings(env_).start_failures) {
    co_return std::unexpected(HarnessError::io(std::make_error_code(std::errc::text_file_busy)));
  }
  co_return start(std::move(config), std::move(context));
}

HarnessResult<RunHandle> MockHarness::start(RunConfig config, RunContext context) const {
  auto settings = read_settings(env_);
  auto [events, handle] = make_run_stream(executor_);
  ScriptRun run(std::move(events), std::move(context), executor_);
  // Taken before the spawn below moves the prompt out of config.
  std::string rights = run_rights(config);
  tasks_.spawn(
      play_script(std::move(run), settings, demo_, std::move(config.prompt), std::move(rights)),
      "mock run");
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(handle);
}

}  // namespace rovedizi::harness::mock

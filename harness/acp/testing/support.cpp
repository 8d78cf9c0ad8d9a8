/*
 * Drives one adapter session from start to settled on a test event loop and collects what happened
 * in an `Outcome`, and installs npm agents for such sessions. The coroutines write to locals by
 * reference, which works because `run_async` returns before they are used.
 */
#include "harness/acp/testing/support.h"

#include <boost/asio.hpp>

#include "harness/testing/run_async.h"

namespace rovedizi::harness::acp::testing {

namespace asio = boost::asio;

Outcome run_session(AcpAgentSpec spec, AcpSettings settings, RunConfig config, int dones,
                    TestBridge::Answer answer, React react) {
  Outcome outcome;
  auto started = std::chrono::steady_clock::now();
  harness::testing::run_async([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    return harness::testing::hold([&, executor]() -> asio::awaitable<void> {
      AcpHarness adapter(executor, spec, settings);
      LiveRun live(executor, answer);
      // A question reaches the bridge rather than the event stream, so it is turned into an event
      // here for `react`.
      live.bridge->on_ask = [&] {
        if (react) react(AgentEvent{event::InputRequested{}}, live);
      };
      auto handle = co_await adapter.start_run(config, live.context());
      if (!handle) {
        outcome.error = handle.error();
        co_return;
      }
      co_await harness::testing::gather(*handle, live, dones, react, outcome);
      co_await adapter.settle(std::chrono::seconds(10));
    });
  });
  outcome.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  return outcome;
}

std::optional<std::filesystem::path> npm_program(const std::string& package, const std::string& bin,
                                                 std::string& why) {
  auto name = package.substr(0, package.rfind('@'));
  for (auto& c : name) {
    if (c == '/' || c == '@') c = '-';
  }
  return harness::testing::npm_install(std::filesystem::path(ROVEDIZI_NPM_ACP_DIR) / name, package,
                                       bin, why);
}

}  // namespace rovedizi::harness::acp::testing

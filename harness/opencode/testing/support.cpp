#include "harness/opencode/testing/support.h"

#include <cstdlib>

#include <boost/asio.hpp>

#include "harness/testing/run_async.h"

namespace rovedizi::harness::opencode::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;

FakeAnthropic::FakeAnthropic(const fs::path& dir) : log_(dir / "fake-requests.jsonl") {
  server_.emplace(fs::path(ROVEDIZI_SOURCE_DIR) / "tests/fake_models/fake_anthropic.py",
                  std::vector<std::string>{log_.string()});
}

std::vector<std::string> FakeAnthropic::requests() const {
  return harness::testing::file_lines(log_);
}

std::optional<fs::path> real_opencode(std::string& why) {
  fs::path dir = ROVEDIZI_OPENCODE_NPM_DIR;
  auto program = dir / "node_modules" / ".bin" / "opencode";
  if (fs::exists(program)) return program;
  process::ChildCommand command("/bin/sh");
  command.arg(ROVEDIZI_OPENCODE_INSTALL).arg(dir.string());
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Pipe;
  auto child = process::BlockingChild::start(std::move(command));
  if (!child) {
    why = "the install script cannot be started";
    return std::nullopt;
  }
  auto status = child->wait_exit(std::chrono::steady_clock::now() + std::chrono::minutes(8));
  if (!status) child->kill_group();
  child->reap();
  if (fs::exists(program)) return program;
  why = "npm could not install opencode-ai@1.19.5: " +
        child->output(process::BlockingChild::Stream::Stdout).substr(0, 400);
  return std::nullopt;
}

std::map<std::string, std::string> fake_environment(int port) {
  fs::path home = fs::path(ROVEDIZI_OPENCODE_NPM_DIR) / "home";
  fs::create_directories(home);
  std::string config =
      R"({"provider":{"fake":{"npm":"@ai-sdk/anthropic","options":{"baseURL":"http://127.0.0.1:)" +
      std::to_string(port) +
      R"(/v1","apiKey":"sk-fake-key"},"models":{"fake-model":{}}}},"model":"fake/fake-model"})";
  return {{"HOME", home.string()},
          {"OPENCODE_CONFIG_CONTENT", config},
          {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
          {"OPENCODE_ENABLE_QUESTION_TOOL", "1"}};
}

void set_process_environment(int port) {
  for (const auto& [name, value] : fake_environment(port)) ::setenv(name.c_str(), value.c_str(), 1);
}

Outcome run_session(const OpencodeSettings& settings, RunConfig config, int dones,
                    TestBridge::Answer answer, React react) {
  return harness::testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<Outcome> {
    Outcome out;
    OpencodeHarness adapter(ex, settings);
    LiveRun run(ex, answer);
    // A question asked is seen as an InputRequested event that is not kept.
    run.bridge->on_ask = [&] {
      if (react) react(AgentEvent{event::InputRequested{}}, run);
    };
    auto handle = co_await adapter.start_run(config, run.context());
    if (!handle) {
      out.error = handle.error();
      co_return out;
    }
    auto begun = std::chrono::steady_clock::now();
    co_await harness::testing::gather(*handle, run, dones, react, out);
    auto drained = std::chrono::steady_clock::now();
    co_await adapter.settle(std::chrono::seconds(10));
    if (std::getenv("OPENCODE_TEST_DEBUG")) {
      fprintf(stderr, "drained at %lld ms, settled after %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(drained - begun).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - drained)
                                         .count()));
    }
    if (std::getenv("OPENCODE_TEST_DEBUG")) fprintf(stderr, "%s", dump(out.events).c_str());
    co_return out;
  });
}

}  // namespace rovedizi::harness::opencode::testing

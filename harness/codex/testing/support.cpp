#include "harness/codex/testing/support.h"

#include <cstdlib>
#include <fstream>

#include <boost/asio.hpp>

#include "harness/testing/run_async.h"

namespace rovedizi::harness::codex::testing {

namespace asio = boost::asio;

FakeResponses::FakeResponses(const std::filesystem::path& dir, const std::string& script)
    : script_(dir / "script.json") {
  set_script(script);
  server_.emplace(std::filesystem::path(ROVEDIZI_SOURCE_DIR) / "tests/fakes/fake_responses.py",
                  std::vector<std::string>{script_.string()});
}

void FakeResponses::set_script(const std::string& script) {
  std::ofstream(script_) << script;
}

std::vector<std::string> FakeResponses::requests() const {
  return harness::testing::file_lines(script_.string() + ".requests");
}

void write_codex_home(const std::filesystem::path& home, int port) {
  std::filesystem::create_directories(home);
  std::ofstream(home / "config.toml") << "model = \"fake-model\"\n"
                                         "model_provider = \"fake\"\n"
                                         "[model_providers.fake]\n"
                                         "name = \"fake\"\n"
                                         "base_url = \"http://127.0.0.1:"
                                      << port
                                      << "/v1\"\n"
                                         "wire_api = \"responses\"\n"
                                         "env_key = \"FAKE_OPENAI_KEY\"\n";
}

Outcome run_session(const CodexSettings& settings, RunConfig config, int dones,
                    TestBridge::Answer answer, React react) {
  return harness::testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<Outcome> {
    Outcome out;
    CodexHarness codex(ex, settings);
    LiveRun run(ex, answer);
    auto handle = co_await codex.start_run(config, run.context());
    if (!handle) {
      out.error = handle.error();
      co_return out;
    }
    co_await harness::testing::gather(*handle, run, dones, react, out);
    if (std::getenv("CODEX_TEST_DEBUG")) {
      fprintf(stderr, "%s", harness::testing::dump(out.events).c_str());
    }
    co_return out;
  });
}

std::vector<AgentEvent> run_idle(const CodexSettings& settings, RunConfig config,
                                 std::string message) {
  return harness::testing::run_async(
      [&](asio::any_io_executor ex) -> asio::awaitable<std::vector<AgentEvent>> {
        std::vector<AgentEvent> got;
        CodexHarness codex(ex, settings);
        LiveRun run(ex);
        auto handle = co_await codex.start_idle_runtime(config, run.context());
        if (!handle) co_return got;
        while (auto next = co_await handle->next()) {
          if (std::holds_alternative<event::SessionStarted>(next->value))
            run.commands->send(message);
          bool done = std::holds_alternative<event::Done>(next->value);
          got.push_back(std::move(*next));
          if (done) run.commands->close();
        }
        co_return got;
      });
}

std::vector<AgentEvent> run_title(const CodexSettings& settings, RunConfig config) {
  return harness::testing::run_async(
      [&](asio::any_io_executor ex) -> asio::awaitable<std::vector<AgentEvent>> {
        std::vector<AgentEvent> got;
        CodexHarness codex(ex, settings);
        LiveRun run(ex);
        auto handle = co_await codex.generate_title(config, run.context());
        if (!handle) co_return got;
        run.commands->close();
        while (auto next = co_await handle->next()) got.push_back(std::move(*next));
        co_return got;
      });
}

std::optional<std::filesystem::path> real_codex(std::string& why) {
  return harness::testing::npm_install(ROVEDIZI_NPM_CODEX_DIR, harness::testing::kCodexNpmPackage,
                                       "codex", why);
}

}  // namespace rovedizi::harness::codex::testing

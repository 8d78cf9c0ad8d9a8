/*
 * Prepares what a test run of Pi needs and then drives that run. The program is either an npm
 * install reused between calls or a generated shell script that hands over to Python. A home
 * folder written beforehand supplies the provider settings, and the session helper takes the
 * adapter and config to a finished outcome, blocking its caller meanwhile.
 */
#include "harness/pi/testing/support.h"

#include <cstdlib>
#include <fstream>

#include <boost/asio.hpp>

#include "harness/testing/run_async.h"
#include "process/blocking_child.h"

namespace rovedizi::harness::pi::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::optional<fs::path> real_pi(std::string& why) {
  fs::path dir = ROVEDIZI_PI_NPM_DIR;
  auto bin = dir / "node_modules" / ".bin";
  auto program = bin / "pi";
  // Both files must exist, so a half-finished install runs the script again, while a complete one
  // skips straight to the PATH step.
  if (!fs::exists(program) || !fs::exists(bin / "node")) {
    process::ChildCommand command("/bin/sh");
    command.arg(ROVEDIZI_PI_INSTALL).arg(dir.string());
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
    // The files on disk decide success, not the exit status, which only tells whether the group
    // had to be killed after eight minutes.
    if (!fs::exists(program) || !fs::exists(bin / "node")) {
      why = "npm could not install @earendil-works/pi-coding-agent@0.85.1 and node 22: " +
            child->output(process::BlockingChild::Stream::Stdout).substr(0, 400);
      return std::nullopt;
    }
  }
  std::string path = bin.string();
  const char* old = std::getenv("PATH");
  // The colon makes this match a whole entry: "/b/.bin" matches "/b/.bin:/usr/bin" but not
  // "/b/.bin2:/usr/bin". Repeated calls therefore don't lengthen PATH.
  if (old && std::string_view(old).starts_with(path + ":")) return program;
  if (old) path += std::string(":") + old;
  ::setenv("PATH", path.c_str(), 1);
  return program;
}

fs::path write_agent_dir(const fs::path& home, int port, const std::string& extra_settings) {
  auto agent = home / ".pi" / "agent";
  fs::create_directories(agent);
  std::ofstream(agent / "models.json")
      << R"({"providers":{"fake":{"baseUrl":"http://127.0.0.1:)" << port
      << R"(","api":"anthropic-messages","apiKey":"sk-fake-key","models":[{"id":"fake-model","contextWindow":200000}]}}})";
  // `extra_settings` is spliced in before the closing brace, so it must be empty or start with a
  // comma, as in `,"x":true`.
  std::ofstream(agent / "settings.json")
      << R"({"defaultProvider":"fake","defaultModel":"fake-model")" << extra_settings << "}";
  return agent;
}

std::map<std::string, std::string> fake_environment(const fs::path& home) {
  return {{"HOME", home.string()}, {"PI_OFFLINE", "1"}};
}

fs::path write_stand_in(const fs::path& dir) {
  fs::create_directories(dir);
  auto program = dir / "pi";
  // The temporary stream closes at the end of this statement, so the script is complete before it
  // becomes executable.
  std::ofstream(program) << "#!/bin/sh\nexec python3 " << ROVEDIZI_SOURCE_DIR
                         << "/harness/pi/testdata/pi_stand_in.py \"$@\"\n";
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

Outcome run_session(const PiHarness& adapter, RunConfig config, int dones,
                    TestBridge::Answer answer, React react) {
  return harness::testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<Outcome> {
    Outcome out;
    LiveRun run(ex, answer);
    auto handle = co_await adapter.start_run(config, run.context());
    // A failed start has no events to gather, so only the error is returned.
    if (!handle) {
      out.error = handle.error();
      co_return out;
    }
    co_await harness::testing::gather(*handle, run, dones, react, out);
    co_await adapter.settle(std::chrono::seconds(10));
    if (std::getenv("PI_TEST_DEBUG")) fprintf(stderr, "%s", dump(out.events).c_str());
    co_return out;
  });
}

}  // namespace rovedizi::harness::pi::testing

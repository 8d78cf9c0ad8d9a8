#pragma once

// Test helpers for the Codex adapter: the project's fake Responses server, a private CODEX_HOME
// for each test, sessions run to a number of Done events, and the real program.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "harness/codex/codex_harness.h"
#include "harness/harness.h"
#include "harness/testing/live_run.h"

namespace rovedizi::harness::codex::testing {

using harness::testing::all_of;
using harness::testing::all_text;
using harness::testing::answer_with;
using harness::testing::dones_of;
using harness::testing::find_event;
using harness::testing::LiveRun;
using harness::testing::Outcome;
using harness::testing::React;
using harness::testing::TestBridge;
using harness::testing::TestCommands;
using harness::testing::until_done;

// The fake Responses API server (tests/fakes/fake_responses.py) on a free port, with its
// script file; `requests` reads the bodies it received so far.
class FakeResponses {
 public:
  explicit FakeResponses(const std::filesystem::path& dir, const std::string& script);
  int port() const { return server_->port(); }
  void set_script(const std::string& script);
  std::vector<std::string> requests() const;

 private:
  std::filesystem::path script_;
  std::optional<harness::testing::FakeServer> server_;
};

// Writes CODEX_HOME/config.toml for the fake provider at `port`.
void write_codex_home(const std::filesystem::path& home, int port);

// Starts one session and gathers its events until `dones` top-level Done events have come;
// then the turn commands close and the rest of the stream is drained.
Outcome run_session(const CodexSettings& settings, RunConfig config, int dones,
                    TestBridge::Answer answer = {}, React react = {});

// An idle run that is sent `message` once it has started, then closed after its first Done;
// and a title run. Both give every event of the run.
std::vector<AgentEvent> run_idle(const CodexSettings& settings, RunConfig config,
                                 std::string message);
std::vector<AgentEvent> run_title(const CodexSettings& settings, RunConfig config);

// The real Codex program, installed with npm into the build tree once; none (with the reason
// in `why`) when npm cannot install it.
std::optional<std::filesystem::path> real_codex(std::string& why);

}  // namespace rovedizi::harness::codex::testing

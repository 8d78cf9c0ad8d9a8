#pragma once

// Test helpers for the ACP adapter: a session driven until a number of Done events, and the
// real ACP agents from npm.

#include <filesystem>
#include <optional>
#include <string>

#include "harness/acp/acp_harness.h"
#include "harness/testing/live_run.h"

namespace rovedizi::harness::acp::testing {

using harness::testing::all_of;
using harness::testing::all_text;
using harness::testing::answer_with;
using harness::testing::LiveRun;
using harness::testing::Outcome;
using harness::testing::shape;
using harness::testing::TestBridge;
using harness::testing::TestCommands;
// The scripted ACP agent the adapter's tests run.
inline const std::string kAgent =
    std::string(ROVEDIZI_SOURCE_DIR) + "/harness/acp/testdata/scripted_agent.py";

// The JSON lines a scripted agent logged.
inline std::vector<std::string> log_lines(const std::filesystem::path& log) {
  return harness::testing::file_lines(log);
}

// Sees each event before it is kept and may act on the run; a question asked is seen as an
// InputRequested event that is not kept.
using harness::testing::React;

// Starts one session of `spec` and gathers its events until `dones` top-level Done events
// have come; then the turn commands close and the rest of the stream is drained.
Outcome run_session(AcpAgentSpec spec, AcpSettings settings, RunConfig config, int dones,
                    TestBridge::Answer answer = {}, React react = {});

// An npm package installed into the build tree once; none (with the reason) when npm cannot.
std::optional<std::filesystem::path> npm_program(const std::string& package, const std::string& bin,
                                                 std::string& why);

}  // namespace rovedizi::harness::acp::testing

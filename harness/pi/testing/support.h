#pragma once

// Test helpers for the Pi adapter: the real program (with the node 22 it needs) installed into
// the build tree, a private home whose Pi agent folder points Pi at the project's fake
// Anthropic server, the scripted RPC stand-in, and a run gathered until a number of Done events.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "harness/pi/pi_harness.h"
#include "harness/testing/live_run.h"

namespace rovedizi::harness::pi::testing {

using harness::testing::all_of;
using harness::testing::all_text;
using harness::testing::answer_with;
using harness::testing::dump;
using harness::testing::LiveRun;
using harness::testing::Outcome;
using harness::testing::React;
using harness::testing::TestBridge;

// The installed `pi`; none, with the reason in `why`, when npm cannot install it. Puts the
// node 22 beside it first on this process's PATH.
std::optional<std::filesystem::path> real_pi(std::string& why);

// `home/.pi/agent` with models.json (provider "fake" on `port`) and settings.json; returns the
// agent folder.
std::filesystem::path write_agent_dir(const std::filesystem::path& home, int port,
                                      const std::string& extra_settings = "");

// The environment of a run against that home: HOME and PI_OFFLINE.
std::map<std::string, std::string> fake_environment(const std::filesystem::path& home);

// The stand-in script as an executable `pi` in `dir` (its mode comes from PI_STAND_IN).
std::filesystem::path write_stand_in(const std::filesystem::path& dir);

// Starts a run with `adapter` and gathers its events until `dones` Done events.
Outcome run_session(const PiHarness& adapter, RunConfig config, int dones,
                    TestBridge::Answer answer = {}, React react = {});

}  // namespace rovedizi::harness::pi::testing

#pragma once

// Test helpers for the OpenCode adapter: the project's fake Anthropic server, the real program
// installed into the build tree, and a run gathered until a number of Done events.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "harness/harness.h"
#include "harness/opencode/opencode_harness.h"
#include "harness/testing/live_run.h"

namespace rovedizi::harness::opencode::testing {

using harness::testing::all_of;
using harness::testing::all_text;
using harness::testing::answer_with;
using harness::testing::dump;
using harness::testing::LiveRun;
using harness::testing::Outcome;
using harness::testing::React;
using harness::testing::TestBridge;
using harness::testing::TestCommands;

// tests/fake_models/fake_anthropic.py on a free port; `requests` reads its log.
class FakeAnthropic {
 public:
  explicit FakeAnthropic(const std::filesystem::path& dir);
  int port() const { return server_->port(); }
  std::vector<std::string> requests() const;

 private:
  std::filesystem::path log_;
  std::optional<harness::testing::FakeServer> server_;
};

// The real program (npm opencode-ai@1.19.5, installed once into the build tree); none with the
// reason in `why` when npm cannot install it.
std::optional<std::filesystem::path> real_opencode(std::string& why);
// The environment a run needs against the fake at `port`: the fake provider, the bundled
// model list, the question tool, and a private home shared by the tests of this build tree.
std::map<std::string, std::string> fake_environment(int port);
// Sets the same environment in this process (for probe servers, which inherit it).
void set_process_environment(int port);

// One run, gathered until `dones` top-level Done events; then the commands close and the rest
// of the stream is drained.
Outcome run_session(const OpencodeSettings& settings, RunConfig config, int dones,
                    TestBridge::Answer answer = {}, React react = {});

}  // namespace rovedizi::harness::opencode::testing

#pragma once

// Test helpers for the OpenCode adapter: the run's input bridge and turn commands played by
// the test, the project's fake Anthropic server, the real program installed into the build
// tree, and a run gathered until a number of Done events.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "harness/harness.h"
#include "harness/opencode/opencode_harness.h"
#include "harness/process/blocking_child.h"
#include "util/watch.h"

namespace rovedizi::harness::opencode::testing {

// Answers each request with `answer` (none withdraws it), or holds it until the run withdraws
// it when `answer` is unset. Records every question asked.
class TestBridge : public InputBridge {
 public:
  using Answer = std::function<std::optional<std::vector<UserInputAnswer>>(
      const std::vector<UserInputQuestion>&)>;
  explicit TestBridge(Answer answer) : answer_(std::move(answer)) {}
  boost::asio::awaitable<std::optional<std::vector<UserInputAnswer>>> ask(
      std::vector<UserInputQuestion> questions) override;
  std::vector<std::vector<UserInputQuestion>> asked;

 private:
  Answer answer_;
};
TestBridge::Answer answer_with(std::string label);

class TestCommands : public TurnCommandSource {
 public:
  explicit TestCommands(boost::asio::any_io_executor executor);
  ~TestCommands() override;
  boost::asio::awaitable<std::optional<TurnCommand>> next() override;
  void send(std::string text, std::optional<RunConfig> config = std::nullopt);
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// tests/fake_models/fake_anthropic.py on a free port; `requests` reads its log.
class FakeAnthropic {
 public:
  explicit FakeAnthropic(const std::filesystem::path& dir);
  int port() const { return port_; }
  std::vector<std::string> requests() const;

 private:
  std::filesystem::path log_;
  std::optional<process::BlockingChild> child_;
  int port_ = 0;
};

// The real program (npm opencode-ai@1.19.5, installed once into the build tree); none with the
// reason in `why` when npm cannot install it.
std::optional<std::filesystem::path> real_opencode(std::string& why);
// The environment a run needs against the fake at `port`: the fake provider, the bundled
// model list, the question tool, and a private home shared by the tests of this build tree.
std::map<std::string, std::string> fake_environment(int port);
// Sets the same environment in this process (for probe servers, which inherit it).
void set_process_environment(int port);

struct LiveRun {
  explicit LiveRun(boost::asio::any_io_executor executor, TestBridge::Answer answer = {});
  RunContext context();
  std::shared_ptr<TestBridge> bridge;
  std::shared_ptr<TestCommands> commands;
  util::Watch<bool> stop;
  util::Watch<std::uint64_t> interrupt;
};

using React = std::function<void(const AgentEvent&, LiveRun&)>;

struct Outcome {
  std::vector<AgentEvent> events;
  std::optional<HarnessError> error;
  std::vector<std::vector<UserInputQuestion>> asked;
};

// One run, gathered until `dones` top-level Done events; then the commands close and the rest
// of the stream is drained.
Outcome run_session(const OpencodeSettings& settings, RunConfig config, int dones,
                    TestBridge::Answer answer = {}, React react = {});

template <class T>
std::vector<T> all_of(const std::vector<AgentEvent>& events) {
  std::vector<T> out;
  for (const auto& e : events) {
    if (const auto* v = std::get_if<T>(&e.value)) out.push_back(*v);
  }
  return out;
}
std::string all_text(const std::vector<AgentEvent>& events);
std::string dump(const std::vector<AgentEvent>& events);

}  // namespace rovedizi::harness::opencode::testing

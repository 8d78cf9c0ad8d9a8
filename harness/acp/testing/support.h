#pragma once

// Test helpers for the ACP adapter: the run's input bridge and turn commands played by the
// test, a session driven until a number of Done events, and the real ACP agents from npm.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "harness/acp/acp_harness.h"
#include "util/watch.h"

namespace rovedizi::harness::acp::testing {

// Answers each question with `answer` (none withdraws it), or holds it until the session
// withdraws it when `answer` is unset. Records every question asked.
class TestBridge : public InputBridge {
 public:
  using Answer = std::function<std::optional<std::vector<UserInputAnswer>>(
      const std::vector<UserInputQuestion>&)>;
  explicit TestBridge(Answer answer) : answer_(std::move(answer)) {}
  boost::asio::awaitable<std::optional<std::vector<UserInputAnswer>>> ask(
      std::vector<UserInputQuestion> questions) override;
  std::vector<std::vector<UserInputQuestion>> asked;
  // Called when a question arrives, before it is answered or held.
  std::function<void()> on_ask;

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

struct LiveRun {
  explicit LiveRun(boost::asio::any_io_executor executor, TestBridge::Answer answer = {});
  RunContext context();
  std::shared_ptr<TestBridge> bridge;
  std::shared_ptr<TestCommands> commands;
  util::Watch<bool> stop;
  util::Watch<std::uint64_t> interrupt;
};

// Sees each event before it is kept and may act on the run; a question asked is seen as an
// InputRequested event that is not kept.
using React = std::function<void(const AgentEvent&, LiveRun&)>;

struct Outcome {
  std::vector<AgentEvent> events;
  std::optional<HarnessError> error;
  std::vector<std::vector<UserInputQuestion>> asked;
  std::chrono::milliseconds elapsed{0};
};

// Starts one session of `spec` and gathers its events until `dones` top-level Done events
// have come; then the turn commands close and the rest of the stream is drained.
Outcome run_session(AcpAgentSpec spec, AcpSettings settings, RunConfig config, int dones,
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
// The event type words in order ("textDelta" runs folded into one).
std::vector<std::string> shape(const std::vector<AgentEvent>& events);

// An npm package installed into the build tree once; none (with the reason) when npm cannot.
std::optional<std::filesystem::path> npm_program(const std::string& package, const std::string& bin,
                                                 std::string& why);

// The JSON lines a scripted agent logged.
std::vector<std::string> log_lines(const std::filesystem::path& log);

}  // namespace rovedizi::harness::acp::testing

#pragma once

// Test helpers for the Codex adapter: the run's input bridge and turn commands played by the
// test, the project's fake Responses server, and a private CODEX_HOME for each test.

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
#include "harness/process/blocking_child.h"
#include "util/watch.h"

namespace rovedizi::harness::codex::testing {

// Answers each input request at once with `answer` (none withdraws it unanswered), or holds
// it until `release` when `answer` is unset. Records every question asked.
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

// Answers the first question of a request with one label.
TestBridge::Answer answer_with(std::string label);

// Turn commands fed by the test; `close` ends them.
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

// The fake Responses API server (tests/fakes/fake_responses.py) on a free port, with its
// script file; `requests` reads the bodies it received so far.
class FakeResponses {
 public:
  explicit FakeResponses(const std::filesystem::path& dir, const std::string& script);
  int port() const { return port_; }
  void set_script(const std::string& script);
  std::vector<std::string> requests() const;

 private:
  std::filesystem::path script_;
  std::optional<process::BlockingChild> child_;
  int port_ = 0;
};

// Writes CODEX_HOME/config.toml for the fake provider at `port`.
void write_codex_home(const std::filesystem::path& home, int port);

// Events of `handle` up to and including the first top-level Done (or the stream's end).
boost::asio::awaitable<std::vector<AgentEvent>> until_done(RunHandle& handle);

template <class T>
const T* find_event(const std::vector<AgentEvent>& events) {
  for (const auto& e : events) {
    if (const auto* v = std::get_if<T>(&e.value)) return v;
  }
  return nullptr;
}
template <class T>
std::vector<T> all_of(const std::vector<AgentEvent>& events) {
  std::vector<T> out;
  for (const auto& e : events) {
    if (const auto* v = std::get_if<T>(&e.value)) out.push_back(*v);
  }
  return out;
}
inline std::vector<event::Done> dones_of(const std::vector<AgentEvent>& events) {
  return all_of<event::Done>(events);
}
// The streamed text of the session's own thread.
std::string all_text(const std::vector<AgentEvent>& events);

// A run with everything the session runs hand an adapter.
struct LiveRun {
  explicit LiveRun(boost::asio::any_io_executor executor, TestBridge::Answer answer = {});
  RunContext context();
  std::shared_ptr<TestBridge> bridge;
  std::shared_ptr<TestCommands> commands;
  util::Watch<bool> stop;
  util::Watch<std::uint64_t> interrupt;
};

// Sees each event before it is kept and may steer the run (send messages, interrupt, stop).
using React = std::function<void(const AgentEvent&, LiveRun&)>;

struct Outcome {
  std::vector<AgentEvent> events;
  std::optional<HarnessError> error;
  std::vector<std::vector<UserInputQuestion>> asked;
};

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

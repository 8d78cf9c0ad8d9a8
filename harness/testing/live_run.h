#pragma once

// Test helpers shared by the adapter tests: the run's input bridge and turn commands played by
// the test, a live run with everything a session hands an adapter, the gathering of a run's
// events, fake model servers started from a script, and npm installs into the build tree.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "harness/harness.h"
#include "process/blocking_child.h"
#include "util/watch.h"

namespace rovedizi::harness::testing {

// Answers each input request at once with `answer` (none withdraws it unanswered), or holds
// it until the session withdraws it when `answer` is unset. Records every question asked.
class TestBridge : public InputBridge {
 public:
  using Answer = std::function<std::optional<std::vector<UserInputAnswer>>(
      const std::vector<UserInputQuestion>&)>;
  explicit TestBridge(Answer answer) : answer_(std::move(answer)) {}
  boost::asio::awaitable<std::optional<std::vector<UserInputAnswer>>> ask(
      std::vector<UserInputQuestion> questions) override;
  boost::asio::awaitable<std::optional<std::vector<UserInputAnswer>>> ask_approval(
      std::vector<UserInputQuestion> questions) override;
  std::vector<std::vector<UserInputQuestion>> asked;
  // The kind of each request in `asked`: an approval only the user may answer, or a question.
  std::vector<InputKind> kinds;
  // Called when a question arrives, before it is answered or held.
  std::function<void()> on_ask;

 private:
  Answer answer_;
};

// Answers every question of a request with one label.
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
  std::vector<InputKind> kinds;  // the kind of each request in `asked`
  std::chrono::milliseconds elapsed{0};
};

// Gathers the events of `handle` into `out` until `dones` top-level Done events have come;
// then the turn commands close and the rest of the stream is drained.
boost::asio::awaitable<void> gather(RunHandle& handle, LiveRun& run, int dones, const React& react,
                                    Outcome& out);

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
// The run's last Done, or an empty one when it has none.
inline event::Done last_done(const Outcome& out) {
  auto dones = all_of<event::Done>(out.events);
  return dones.empty() ? event::Done{} : dones.back();
}
// The streamed text of the session's own thread.
std::string all_text(const std::vector<AgentEvent>& events);
// The event type words in order ("textDelta" runs folded into one).
std::vector<std::string> shape(const std::vector<AgentEvent>& events);
// One line per event, for failure messages.
std::string dump(const std::vector<AgentEvent>& events);

// A fake model server: a Python script started with `args`, which prints "PORT <n>" once it
// listens. Stopped with the object.
class FakeServer {
 public:
  FakeServer(const std::filesystem::path& script, const std::vector<std::string>& args);
  int port() const { return port_; }

 private:
  std::optional<process::BlockingChild> child_;
  int port_ = 0;
};

// The lines of a file (a fake's request log, a scripted agent's log); none when it is absent.
std::vector<std::string> file_lines(const std::filesystem::path& path);

// `package` (name@version) installed with npm under `dir` once, and its program `bin`; none,
// with the reason in `why`, when npm cannot install it.
std::optional<std::filesystem::path> npm_install(const std::filesystem::path& dir,
                                                 const std::string& package, const std::string& bin,
                                                 std::string& why);

// The Codex release every test that runs the real Codex package installs: one install folder
// per build tree serves them all, so they name one version.
inline constexpr const char* kCodexNpmPackage = "@openai/codex@0.177.3";

}  // namespace rovedizi::harness::testing

#pragma once

// What the tests that run the real Claude Code program share: the program installed from npm
// into the build tree (installed on first use; tests skip when npm cannot install it), the
// project's fake model server on a free port, a private home and configuration folder, and
// scripted stand-ins for the session runs' ends of a run (turn commands, the input bridge,
// the stop and interrupt watches).

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "harness/run_context.h"
#include "harness/run_handle.h"
#include "harness/testing/temp_dir.h"
#include "process/blocking_child.h"
#include "util/notifier.h"
#include "util/watch.h"

namespace rovedizi::harness::claude::testing {

inline std::filesystem::path npm_claude() {
  return std::filesystem::path(ROVEDIZI_CLAUDE_NPM_DIR) / "node_modules/.bin/claude";
}

// The program, installing it first when the build tree has none; none when npm cannot.
inline std::optional<std::filesystem::path> installed_claude() {
  if (!std::filesystem::exists(npm_claude())) {
    process::ChildCommand install("/bin/sh");
    install.arg(std::string(ROVEDIZI_SOURCE_DIR) + "/harness/claude/install_claude.sh");
    install.arg(ROVEDIZI_CLAUDE_NPM_DIR);
    if (auto child = process::BlockingChild::start(install)) child->reap();
  }
  if (!std::filesystem::exists(npm_claude())) return std::nullopt;
  return npm_claude();
}

// The environment the program runs offline with: the fake server at `port`, a fake key, a
// private home and configuration folder, and no update checks or other traffic.
inline std::map<std::string, std::string> offline_env(int port, const std::filesystem::path& home,
                                                      const std::filesystem::path& config_dir) {
  return {
      {"ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(port)},
      {"ANTHROPIC_API_KEY", "sk-fake-key"},
      {"HOME", home.string()},
      {"CLAUDE_CONFIG_DIR", config_dir.string()},
      {"IS_SANDBOX", "1"},
      {"DISABLE_AUTOUPDATER", "1"},
      {"DISABLE_TELEMETRY", "1"},
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
  };
}

// The fake model server, running until destroyed.
class FakeModelServer {
 public:
  explicit FakeModelServer(std::filesystem::path log) : log_(std::move(log)) {
    process::ChildCommand command("python3");
    command.arg(std::string(ROVEDIZI_SOURCE_DIR) + "/tests/fake_models/fake_anthropic.py");
    command.arg(log_.string());
    auto started = process::BlockingChild::start(command);
    if (!started) return;
    child_.emplace(std::move(*started));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string out = child_->output(process::BlockingChild::Stream::Stdout);
      if (auto nl = out.find('\n'); nl != std::string::npos && out.starts_with("PORT ")) {
        port_ = std::stoi(out.substr(5, nl - 5));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~FakeModelServer() {
    if (child_) {
      child_->kill_group();
      child_->reap();
    }
  }
  int port() const { return port_; }
  // The server's process; 0 when it did not start.
  pid_t pid() const { return child_ ? child_->pid() : 0; }
  // The requests so far, one JSON line each.
  std::vector<std::string> requests() const {
    std::ifstream in(log_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::filesystem::path log_;
  std::optional<process::BlockingChild> child_;
  int port_ = 0;
};

// Turn commands the test hands the session.
class ScriptedCommands : public TurnCommandSource {
 public:
  explicit ScriptedCommands(boost::asio::any_io_executor executor) : notifier_(executor) {}
  void push(TurnCommand command) {
    queue_.push_back(std::move(command));
    notifier_.notify_all();
  }
  void close() {
    closed_ = true;
    notifier_.notify_all();
  }
  boost::asio::awaitable<std::optional<TurnCommand>> next() override {
    for (;;) {
      if (!queue_.empty()) {
        TurnCommand c = std::move(queue_.front());
        queue_.pop_front();
        co_return c;
      }
      if (closed_) co_return std::nullopt;
      co_await notifier_.wait();
    }
  }

 private:
  std::deque<TurnCommand> queue_;
  bool closed_ = false;
  util::Notifier notifier_;
};

// Answers every question with `answer` (none: never answers until the session stops asking).
class ScriptedBridge : public InputBridge {
 public:
  using Answer = std::function<std::optional<std::vector<UserInputAnswer>>(
      const std::vector<UserInputQuestion>&)>;
  explicit ScriptedBridge(Answer answer) : answer_(std::move(answer)) {}
  boost::asio::awaitable<std::optional<std::vector<UserInputAnswer>>> ask(
      std::vector<UserInputQuestion> questions) override {
    asked.push_back(questions);
    co_return answer_(questions);
  }
  std::vector<std::vector<UserInputQuestion>> asked;

 private:
  Answer answer_;
};

// The session runs' side of one run.
struct RunEnds {
  explicit RunEnds(boost::asio::any_io_executor executor)
      : commands(std::make_shared<ScriptedCommands>(executor)),
        stop(util::make_watch<bool>(executor, false)),
        interrupt(util::make_watch<std::uint64_t>(executor, 0)) {}
  RunContext context(std::shared_ptr<InputBridge> bridge) {
    RunContext c;
    c.input = std::move(bridge);
    c.commands = commands;
    c.stop = stop.receiver;
    c.interrupt = interrupt.receiver;
    c.background_work = std::make_shared<std::atomic<std::uint64_t>>(0);
    return c;
  }
  std::shared_ptr<ScriptedCommands> commands;
  util::Watch<bool> stop;
  util::Watch<std::uint64_t> interrupt;
};

// The next event, or none when the stream ended or `limit` passed first (`timed_out` set).
inline boost::asio::awaitable<std::optional<AgentEvent>> next_event(RunHandle& handle,
                                                                    std::chrono::milliseconds limit,
                                                                    bool& timed_out) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto raced = co_await (handle.next() || timer.async_wait(boost::asio::use_awaitable));
  if (raced.index() == 1) {
    timed_out = true;
    co_return std::nullopt;
  }
  co_return std::get<0>(std::move(raced));
}

}  // namespace rovedizi::harness::claude::testing

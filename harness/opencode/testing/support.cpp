#include "harness/opencode/testing/support.h"

#include <cstdlib>
#include <fstream>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/experimental/channel.hpp>

#include "harness/testing/run_async.h"

namespace rovedizi::harness::opencode::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using error_code = boost::system::error_code;

asio::awaitable<std::optional<std::vector<UserInputAnswer>>> TestBridge::ask(
    std::vector<UserInputQuestion> questions) {
  asked.push_back(questions);
  if (answer_) co_return answer_(questions);
  asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await forever.async_wait(asio::use_awaitable);
  co_return std::nullopt;
}

TestBridge::Answer answer_with(std::string label) {
  return [label](const std::vector<UserInputQuestion>& questions) {
    std::vector<UserInputAnswer> answers;
    for (const auto& q : questions) answers.push_back(UserInputAnswer{q.id, {label}});
    return std::optional(answers);
  };
}

struct TestCommands::Impl {
  explicit Impl(asio::any_io_executor executor) : channel(executor, 16) {}
  asio::experimental::channel<void(error_code, std::optional<TurnCommand>)> channel;
};

TestCommands::TestCommands(asio::any_io_executor executor)
    : impl_(std::make_unique<Impl>(executor)) {}
TestCommands::~TestCommands() = default;

asio::awaitable<std::optional<TurnCommand>> TestCommands::next() {
  auto received = co_await impl_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(received)) co_return std::nullopt;
  co_return std::move(std::get<1>(received));
}

void TestCommands::send(std::string text, std::optional<RunConfig> config) {
  TurnCommand command;
  command.text = std::move(text);
  command.config = std::move(config);
  impl_->channel.try_send(error_code{}, std::optional(std::move(command)));
}

void TestCommands::close() {
  impl_->channel.close();
}

FakeAnthropic::FakeAnthropic(const fs::path& dir) : log_(dir / "fake-requests.jsonl") {
  process::ChildCommand command("/usr/bin/env");
  command.arg("python3").arg(std::string(ROVEDIZI_SOURCE_DIR) +
                             "/tests/fake_models/fake_anthropic.py");
  command.arg(log_.string());
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Null;
  auto child = process::BlockingChild::start(std::move(command));
  if (!child) throw std::runtime_error("cannot start the fake Anthropic server");
  child_.emplace(std::move(*child));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    auto out = child_->output(process::BlockingChild::Stream::Stdout);
    if (auto at = out.find("PORT ");
        at != std::string::npos && out.find('\n', at) != std::string::npos) {
      port_ = std::stoi(out.substr(at + 5));
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("the fake Anthropic server did not start");
}

std::vector<std::string> FakeAnthropic::requests() const {
  std::vector<std::string> lines;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::optional<fs::path> real_opencode(std::string& why) {
  fs::path dir = ROVEDIZI_OPENCODE_NPM_DIR;
  auto program = dir / "node_modules" / ".bin" / "opencode";
  if (fs::exists(program)) return program;
  process::ChildCommand command("/bin/sh");
  command.arg(ROVEDIZI_OPENCODE_INSTALL).arg(dir.string());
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
  if (fs::exists(program)) return program;
  why = "npm could not install opencode-ai@1.19.5: " +
        child->output(process::BlockingChild::Stream::Stdout).substr(0, 400);
  return std::nullopt;
}

std::map<std::string, std::string> fake_environment(int port) {
  fs::path home = fs::path(ROVEDIZI_OPENCODE_NPM_DIR) / "home";
  fs::create_directories(home);
  std::string config =
      R"({"provider":{"fake":{"npm":"@ai-sdk/anthropic","options":{"baseURL":"http://127.0.0.1:)" +
      std::to_string(port) +
      R"(/v1","apiKey":"sk-fake-key"},"models":{"fake-model":{}}}},"model":"fake/fake-model"})";
  return {{"HOME", home.string()},
          {"OPENCODE_CONFIG_CONTENT", config},
          {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
          {"OPENCODE_ENABLE_QUESTION_TOOL", "1"}};
}

void set_process_environment(int port) {
  for (const auto& [name, value] : fake_environment(port)) ::setenv(name.c_str(), value.c_str(), 1);
}

LiveRun::LiveRun(asio::any_io_executor executor, TestBridge::Answer answer)
    : bridge(std::make_shared<TestBridge>(std::move(answer))),
      commands(std::make_shared<TestCommands>(executor)),
      stop(util::make_watch<bool>(executor, false)),
      interrupt(util::make_watch<std::uint64_t>(executor, 0)) {}

RunContext LiveRun::context() {
  RunContext c;
  c.input = bridge;
  c.commands = commands;
  c.stop = stop.receiver;
  c.interrupt = interrupt.receiver;
  c.background_work = std::make_shared<std::atomic<std::uint64_t>>(0);
  return c;
}

Outcome run_session(const OpencodeSettings& settings, RunConfig config, int dones,
                    TestBridge::Answer answer, React react) {
  return harness::testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<Outcome> {
    Outcome out;
    OpencodeHarness harness(ex, settings);
    LiveRun run(ex, answer);
    auto handle = co_await harness.start_run(config, run.context());
    if (!handle) {
      out.error = handle.error();
      co_return out;
    }
    int seen = 0;
    auto begun = std::chrono::steady_clock::now();
    if (std::getenv("OPENCODE_TEST_DEBUG")) fprintf(stderr, "started\n");
    while (seen < dones) {
      auto next = co_await handle->next();
      if (!next) break;
      if (std::getenv("OPENCODE_TEST_DEBUG")) {
        fprintf(stderr, "%lld ms %s\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - begun)
                                           .count()),
                next->to_json().substr(0, 200).c_str());
      }
      if (react) react(*next, run);
      if (std::holds_alternative<event::Done>(next->value)) ++seen;
      out.events.push_back(std::move(*next));
    }
    run.commands->close();
    while (auto rest = co_await handle->next()) out.events.push_back(std::move(*rest));
    out.asked = run.bridge->asked;
    auto drained = std::chrono::steady_clock::now();
    co_await harness.settle(std::chrono::seconds(10));
    if (std::getenv("OPENCODE_TEST_DEBUG")) {
      fprintf(stderr, "drained at %lld ms, settled after %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(drained - begun).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - drained)
                                         .count()));
    }
    if (std::getenv("OPENCODE_TEST_DEBUG")) fprintf(stderr, "%s", dump(out.events).c_str());
    co_return out;
  });
}

std::string all_text(const std::vector<AgentEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    if (const auto* t = std::get_if<event::TextDelta>(&e.value)) out += t->text;
  }
  return out;
}

std::string dump(const std::vector<AgentEvent>& events) {
  std::string out;
  for (const auto& e : events) out += "EVENT " + e.to_json().substr(0, 400) + "\n";
  return out;
}

}  // namespace rovedizi::harness::opencode::testing

#include "harness/acp/testing/support.h"

#include <fstream>

#include <boost/asio.hpp>
#include <boost/asio/experimental/channel.hpp>

#include "harness/process/blocking_child.h"
#include "harness/testing/run_async.h"

namespace rovedizi::harness::acp::testing {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

asio::awaitable<std::optional<std::vector<UserInputAnswer>>> TestBridge::ask(
    std::vector<UserInputQuestion> questions) {
  asked.push_back(questions);
  if (on_ask) on_ask();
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
  return c;
}

Outcome run_session(AcpAgentSpec spec, AcpSettings settings, RunConfig config, int dones,
                    TestBridge::Answer answer, React react) {
  Outcome outcome;
  auto started = std::chrono::steady_clock::now();
  harness::testing::run_async([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    return harness::testing::hold([&, executor]() -> asio::awaitable<void> {
      AcpHarness adapter(executor, spec, settings);
      LiveRun live(executor, answer);
      live.bridge->on_ask = [&] {
        if (react) react(AgentEvent{event::InputRequested{}}, live);
      };
      auto handle = co_await adapter.start_run(config, live.context());
      if (!handle) {
        outcome.error = handle.error();
        co_return;
      }
      int seen = 0;
      for (;;) {
        auto next = co_await handle->next();
        if (!next) break;
        if (react) react(*next, live);
        if (std::holds_alternative<event::Done>(next->value) && ++seen == dones)
          live.commands->close();
        outcome.events.push_back(std::move(*next));
      }
      outcome.asked = live.bridge->asked;
      co_await adapter.settle(std::chrono::seconds(10));
    });
  });
  outcome.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  return outcome;
}

std::string all_text(const std::vector<AgentEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    if (const auto* t = std::get_if<event::TextDelta>(&e.value)) out += t->text;
  }
  return out;
}

std::vector<std::string> shape(const std::vector<AgentEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    std::string word(e.type());
    if (!out.empty() && out.back() == word && word == "textDelta") continue;
    out.push_back(word);
  }
  return out;
}

std::optional<std::filesystem::path> npm_program(const std::string& package, const std::string& bin,
                                                 std::string& why) {
  auto name = package.substr(0, package.rfind('@'));
  for (auto& c : name) {
    if (c == '/' || c == '@') c = '-';
  }
  std::filesystem::path dir = std::filesystem::path(ROVEDIZI_NPM_ACP_DIR) / name;
  auto program = dir / "node_modules" / ".bin" / bin;
  if (std::filesystem::exists(program)) return program;
  std::filesystem::create_directories(dir);
  process::ChildCommand command("/usr/bin/env");
  command.arg("npm").arg("install").arg("--prefix").arg(dir.string()).arg(package);
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Pipe;
  auto child = process::BlockingChild::start(std::move(command));
  if (!child) {
    why = "npm cannot be started";
    return std::nullopt;
  }
  auto status = child->wait_exit(std::chrono::steady_clock::now() + std::chrono::minutes(5));
  if (!status) child->kill_group();
  child->reap();
  if (std::filesystem::exists(program)) return program;
  why = "npm could not install " + package + ": " +
        child->output(process::BlockingChild::Stream::Stderr).substr(0, 400);
  return std::nullopt;
}

std::vector<std::string> log_lines(const std::filesystem::path& log) {
  std::vector<std::string> lines;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace rovedizi::harness::acp::testing

#include "harness/codex/testing/support.h"

#include <fstream>
#include <sstream>
#include <thread>

#include "harness/testing/run_async.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/channel.hpp>

namespace rovedizi::harness::codex::testing {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

asio::awaitable<std::optional<std::vector<UserInputAnswer>>> TestBridge::ask(
    std::vector<UserInputQuestion> questions) {
  asked.push_back(questions);
  if (answer_) co_return answer_(questions);
  // Held until the session withdraws it.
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

FakeResponses::FakeResponses(const std::filesystem::path& dir, const std::string& script)
    : script_(dir / "script.json") {
  set_script(script);
  process::ChildCommand command("/usr/bin/env");
  command.arg("python3").arg(std::string(ROVEDIZI_SOURCE_DIR) + "/tests/fakes/fake_responses.py");
  command.arg(script_.string());
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Null;
  auto child = process::BlockingChild::start(std::move(command));
  if (!child) throw std::runtime_error("cannot start the fake Responses server");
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
  throw std::runtime_error("the fake Responses server did not start");
}

void FakeResponses::set_script(const std::string& script) {
  std::ofstream(script_) << script;
}

std::vector<std::string> FakeResponses::requests() const {
  std::vector<std::string> lines;
  std::ifstream in(script_.string() + ".requests");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void write_codex_home(const std::filesystem::path& home, int port) {
  std::filesystem::create_directories(home);
  std::ofstream(home / "config.toml") << "model = \"fake-model\"\n"
                                         "model_provider = \"fake\"\n"
                                         "[model_providers.fake]\n"
                                         "name = \"fake\"\n"
                                         "base_url = \"http://127.0.0.1:"
                                      << port
                                      << "/v1\"\n"
                                         "wire_api = \"responses\"\n"
                                         "env_key = \"FAKE_OPENAI_KEY\"\n";
}

asio::awaitable<std::vector<AgentEvent>> until_done(RunHandle& handle) {
  std::vector<AgentEvent> events;
  for (;;) {
    auto next = co_await handle.next();
    if (!next) co_return events;
    bool done = std::holds_alternative<event::Done>(next->value);
    events.push_back(std::move(*next));
    if (done) co_return events;
  }
}

std::string all_text(const std::vector<AgentEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    if (const auto* t = std::get_if<event::TextDelta>(&e.value)) out += t->text;
  }
  return out;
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

Outcome run_session(const CodexSettings& settings, RunConfig config, int dones,
                    TestBridge::Answer answer, React react) {
  return harness::testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<Outcome> {
    Outcome out;
    CodexHarness codex(ex, settings);
    LiveRun run(ex, answer);
    auto handle = co_await codex.start_run(config, run.context());
    if (!handle) {
      out.error = handle.error();
      co_return out;
    }
    int seen = 0;
    while (seen < dones) {
      auto next = co_await handle->next();
      if (!next) break;
      if (react) react(*next, run);
      if (std::holds_alternative<event::Done>(next->value)) ++seen;
      out.events.push_back(std::move(*next));
    }
    run.commands->close();
    while (auto rest = co_await handle->next()) out.events.push_back(std::move(*rest));
    out.asked = run.bridge->asked;
    if (std::getenv("CODEX_TEST_DEBUG")) {
      for (const auto& e : out.events)
        fprintf(stderr, "EVENT %s\n", e.to_json().substr(0, 300).c_str());
    }
    co_return out;
  });
}

std::vector<AgentEvent> run_idle(const CodexSettings& settings, RunConfig config,
                                 std::string message) {
  return harness::testing::run_async(
      [&](asio::any_io_executor ex) -> asio::awaitable<std::vector<AgentEvent>> {
        std::vector<AgentEvent> got;
        CodexHarness codex(ex, settings);
        LiveRun run(ex);
        auto handle = co_await codex.start_idle_runtime(config, run.context());
        if (!handle) co_return got;
        while (auto next = co_await handle->next()) {
          if (std::holds_alternative<event::SessionStarted>(next->value))
            run.commands->send(message);
          bool done = std::holds_alternative<event::Done>(next->value);
          got.push_back(std::move(*next));
          if (done) run.commands->close();
        }
        co_return got;
      });
}

std::vector<AgentEvent> run_title(const CodexSettings& settings, RunConfig config) {
  return harness::testing::run_async(
      [&](asio::any_io_executor ex) -> asio::awaitable<std::vector<AgentEvent>> {
        std::vector<AgentEvent> got;
        CodexHarness codex(ex, settings);
        LiveRun run(ex);
        auto handle = co_await codex.generate_title(config, run.context());
        if (!handle) co_return got;
        run.commands->close();
        while (auto next = co_await handle->next()) got.push_back(std::move(*next));
        co_return got;
      });
}

std::optional<std::filesystem::path> real_codex(std::string& why) {
  std::filesystem::path dir = ROVEDIZI_NPM_CODEX_DIR;
  auto program = dir / "node_modules" / ".bin" / "codex";
  if (std::filesystem::exists(program)) return program;
  std::filesystem::create_directories(dir);
  process::ChildCommand command("/usr/bin/env");
  command.arg("npm").arg("install").arg("--prefix").arg(dir.string()).arg("@openai/codex@0.177.3");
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
  why = "npm could not install @openai/codex@0.177.3: " +
        child->output(process::BlockingChild::Stream::Stderr).substr(0, 400);
  return std::nullopt;
}

}  // namespace rovedizi::harness::codex::testing

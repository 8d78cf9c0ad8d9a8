// The Codex adapter against the real `codex app-server` (installed with npm into the build
// tree) running whole turns offline against the project's fake Responses server.

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "harness/codex/codex_harness.h"
#include "harness/codex/testing/support.h"
#include "harness/testing/run_async.h"
#include "harness/testing/temp_dir.h"
#include "util/watch.h"

namespace rovedizi::harness::codex {
namespace {

namespace asio = boost::asio;
using testing::FakeResponses;
using testing::TestBridge;
using testing::TestCommands;
using testing::until_done;
using testing::write_codex_home;

class RealCodex : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    auto program = testing::real_codex(why);
    if (!program) GTEST_SKIP() << "the real Codex program is not available: " << why;
    program_ = *program;
    // Under /tmp the program cannot create its helper binaries: keep the home in the build tree.
    home_ = std::filesystem::path(ROVEDIZI_NPM_CODEX_DIR).parent_path() / "codex-test-homes" /
            (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
             std::to_string(::getpid()));
    std::filesystem::remove_all(home_);
  }
  void TearDown() override {
    std::error_code ec;
    if (!home_.empty()) std::filesystem::remove_all(home_, ec);
  }

  void start_fake(const std::string& script) {
    fake_.emplace(dir_.path(), script);
    write_codex_home(home_, fake_->port());
    ::setenv("CODEX_HOME", home_.c_str(), 1);
    ::setenv("FAKE_OPENAI_KEY", "sk-fake", 1);
  }

  RunConfig config(std::string prompt) const {
    RunConfig c;
    c.prompt = std::move(prompt);
    c.cwd = (dir_.path()).string();
    c.environment = {{"CODEX_HOME", home_.string()}, {"FAKE_OPENAI_KEY", "sk-fake"}};
    c.sandbox = SandboxMode::WorkspaceWrite;
    c.bypass_permissions = true;
    return c;
  }

  CodexSettings settings() const {
    CodexSettings s;
    s.executable = program_;
    return s;
  }

  harness::testing::TempDir dir_;
  std::filesystem::path program_;
  std::filesystem::path home_;
  std::optional<FakeResponses> fake_;
};

template <class T>
const T* find_event(const std::vector<AgentEvent>& events) {
  for (const auto& e : events) {
    if (const auto* v = std::get_if<T>(&e.value)) return v;
  }
  return nullptr;
}

std::string all_text(const std::vector<AgentEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    if (const auto* t = std::get_if<event::TextDelta>(&e.value)) out += t->text;
  }
  return out;
}

// A run with everything the session runs hand an adapter.
struct LiveRun {
  explicit LiveRun(asio::any_io_executor executor, TestBridge::Answer answer = {})
      : bridge(std::make_shared<TestBridge>(std::move(answer))),
        commands(std::make_shared<TestCommands>(executor)),
        stop(util::make_watch<bool>(executor, false)),
        interrupt(util::make_watch<std::uint64_t>(executor, 0)) {}
  RunContext context() {
    RunContext c;
    c.input = bridge;
    c.commands = commands;
    c.stop = stop.receiver;
    c.interrupt = interrupt.receiver;
    c.background_work = std::make_shared<std::atomic<std::uint64_t>>(0);
    return c;
  }
  std::shared_ptr<TestBridge> bridge;
  std::shared_ptr<TestCommands> commands;
  util::Watch<bool> stop;
  util::Watch<std::uint64_t> interrupt;
};

TEST_F(RealCodex, TextTurnStreamsTextUsageAndEndsWithTheThreadId) {
  start_fake(R"({"replies":[{"text":"hello from the fake"}]})");
  auto events = harness::testing::run_async(
      [&](asio::any_io_executor ex) -> asio::awaitable<std::vector<AgentEvent>> {
        CodexHarness codex(ex, settings());
        LiveRun run(ex);
        auto handle = co_await codex.start_run(config("say hello"), run.context());
        EXPECT_TRUE(handle.has_value()) << (handle ? "" : handle.error().to_string());
        if (!handle) co_return std::vector<AgentEvent>{};
        auto events = co_await until_done(*handle);
        run.commands->close();
        while (co_await handle->next()) {
        }
        co_return events;
      });
  ASSERT_FALSE(events.empty());
  const auto* started = std::get_if<event::SessionStarted>(&events.front().value);
  ASSERT_NE(started, nullptr);
  EXPECT_FALSE(started->session_id.empty());
  EXPECT_EQ(started->harness, HarnessKind::Codex);
  EXPECT_EQ(all_text(events), "hello from the fake\n\n");
  ASSERT_NE(find_event<event::AssistantMessageCompleted>(events), nullptr);
  EXPECT_EQ(find_event<event::AssistantMessageCompleted>(events)->assistant_message_id,
            started->assistant_message_id);
  ASSERT_NE(find_event<event::ContextUsage>(events), nullptr);
  EXPECT_EQ(find_event<event::ContextUsage>(events)->tokens, 10u);
  ASSERT_NE(find_event<event::Usage>(events), nullptr);
  EXPECT_EQ(*find_event<event::Usage>(events), (event::Usage{5, 5}));
  const auto* done = std::get_if<event::Done>(&events.back().value);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->status, DoneStatus::Completed);
  EXPECT_EQ(done->session_id, started->session_id);
}

}  // namespace
}  // namespace rovedizi::harness::codex

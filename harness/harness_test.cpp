/*
 * Checks a harness's default answers, its comparison of run configurations and the life of a
 * session, all through FakeHarness. Coroutine bodies run under run_async and collect what they see
 * into variables of the test, which are compared once it returns. The session test feeds follow-up
 * turns from ListedCommands and flattens each event with describe, so that a whole run compares as
 * one list of strings.
 */
#include "harness/harness.h"

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "harness/testing/fake_harness.h"
#include "harness/testing/run_async.h"

namespace rovedizi::harness {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

TEST(HarnessDefaults, UnsupportedOperationsFailAndInformationalOnesAnswerEmpty) {
  std::vector<std::string> texts;
  std::vector<Model> builtin;
  testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // A family that relies on every default it can.
    testing::FakeHarness h(ex);
    h.titles = false;
    h.idle_starts = false;
    h.models = std::vector<Model>{Model{"m1", "Model one", std::nullopt, {}, {}}};
    builtin = h.builtin_models();
    auto title = co_await h.generate_title(RunConfig(), RunContext());
    texts.push_back(title ? "ok" : title.error().to_string());
    auto idle = co_await h.start_idle_runtime(RunConfig(), RunContext());
    texts.push_back(idle ? "ok" : idle.error().to_string());
    // This name hides the outer vector, which keeps the answer of builtin_models() for the check
    // after the run.
    auto builtin = co_await h.builtin_commands();
    texts.push_back(builtin && builtin->empty() ? "empty" : "?");
    auto commands = co_await h.discover_commands("/anywhere");
    texts.push_back(commands && commands->empty() ? "empty" : "?");
    auto skills = co_await h.discover_skills("/anywhere");
    // Success holding no list at all, which is a different answer from the empty lists above.
    texts.push_back(skills && !*skills ? "none" : "?");
    auto catalog = co_await h.refresh_catalog(true);
    texts.push_back(catalog ? catalog->source + " " + catalog->models.at(0).id : "?");
  });
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "harness protocol error: title generation is not supported by this harness",
                       "harness protocol error: idle runtime unsupported", "empty", "empty", "none",
                       "live m1"}));
  // The model set on the fake shows up in the refreshed catalog as "live m1", but not among the
  // built-in models.
  EXPECT_TRUE(builtin.empty());
}

TEST(HarnessDefaults, DefaultRunConfigComparison) {
  asio::io_context io;
  testing::FakeHarness h(io.get_executor());
  RunConfig base;
  base.cwd = "/w";
  base.model = "m";
  base.reasoning = ReasoningEffort::High;
  base.model_options = json::parse(R"({"fastMode":true,"serviceTier":"","n":1})").as_object();

  // Fields changed from here on must not count as a difference, even all at once.
  RunConfig same = base;
  same.prompt = "other";
  same.environment = {{"A", "1"}};
  same.mcp_server = McpServerEntry{"s", "c", {}, {}};
  same.sandbox = SandboxMode::DangerFullAccess;
  same.bypass_permissions = true;
  // Options compare by their text, and null or empty ones count as absent: true equals "true", 1
  // equals "1", and neither the missing serviceTier nor the null thinking matters.
  same.model_options = json::parse(R"({"n":"1","fastMode":"true","thinking":null})").as_object();
  EXPECT_TRUE(h.same_run_config(base, same));

  auto differs = [&](auto change) {
    RunConfig other = base;
    change(other);
    return !h.same_run_config(base, other);
  };
  EXPECT_TRUE(differs([](RunConfig& c) { c.cwd = "/x"; }));
  EXPECT_TRUE(differs([](RunConfig& c) { c.model = ""; }));
  EXPECT_TRUE(differs([](RunConfig& c) { c.model.reset(); }));
  EXPECT_TRUE(differs([](RunConfig& c) { c.reasoning.reset(); }));
  EXPECT_TRUE(differs([](RunConfig& c) { c.model_options["fastMode"] = false; }));
  // An empty array, unlike null or an empty string, does count as a value.
  EXPECT_TRUE(differs([](RunConfig& c) { c.model_options["new"] = json::array{}; }));
}

// A command source over a fixed list of turns; the session ends after the last.
class ListedCommands : public TurnCommandSource {
 public:
  explicit ListedCommands(std::vector<std::string> texts) : texts_(std::move(texts)) {}
  asio::awaitable<std::optional<TurnCommand>> next() override {
    // With two texts the third call ends the session; next_ stays at 2, so a further call would
    // answer the same.
    if (next_ == texts_.size()) co_return std::nullopt;
    TurnCommand command;
    command.text = texts_[next_++];
    co_return command;
  }

 private:
  std::vector<std::string> texts_;
  std::size_t next_ = 0;
};

std::string describe(const AgentEvent& event) {
  if (auto* text = std::get_if<event::TextDelta>(&event.value)) return "text " + text->text;
  return std::string(event.type());
}

TEST(RunContextRecord, RunServesTheTurnCommandsAndDropsTheContextWhenItEnds) {
  std::vector<std::string> seen, stopped_seen;
  bool context_dropped = false;
  // Starts at 1 so that leaving the coroutine early fails the check for 0 below.
  std::size_t live_after = 1;
  testing::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    testing::FakeHarness h(ex);
    h.first_turn.push_back(AgentEvent{event::TextDelta{"hello"}});
    h.first_turn.push_back(AgentEvent{event::Done{}});
    auto commands = std::make_shared<ListedCommands>(std::vector<std::string>{"one", "two"});
    std::weak_ptr<ListedCommands> watch_commands = commands;
    RunContext context;
    // Moved, not copied: a strong reference left in the test would keep watch_commands from ever
    // expiring.
    context.commands = std::move(commands);
    context.background_work = std::make_shared<std::atomic<std::uint64_t>>(0);
    RunConfig config;
    config.prompt = "hi";
    auto run = co_await h.start_run(std::move(config), std::move(context));
    EXPECT_TRUE(run);
    // A plain co_return, because gtest's ASSERT macros use return, which a coroutine cannot
    // contain.
    if (!run) co_return;
    while (auto event = co_await run->next()) seen.push_back(describe(*event));
    context_dropped = watch_commands.expired();
    asio::steady_timer poll(ex);
    // The session may wind down after its last event, so this waits up to 100 rounds of 10 ms,
    // about a second.
    for (int i = 0; i < 100 && h.live_sessions() != 0; ++i) {
      poll.expires_after(std::chrono::milliseconds(10));
      co_await poll.async_wait(asio::use_awaitable);
    }
    live_after = h.live_sessions();
    EXPECT_EQ(h.started.size(), 1u);

    // A stopped session takes no more commands.
    auto stop = util::make_watch(ex, true);
    // The stop watch already holds true when the runtime starts, so "never" must not become a
    // turn.
    RunContext stopped;
    stopped.commands = std::make_shared<ListedCommands>(std::vector<std::string>{"never"});
    stopped.stop = stop.receiver;
    auto idle = co_await h.start_idle_runtime(RunConfig(), std::move(stopped));
    EXPECT_TRUE(idle);
    if (!idle) co_return;
    while (auto event = co_await idle->next()) stopped_seen.push_back(describe(*event));
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"text hello", "done", "text one", "done", "text two",
                                            "done"}));
  EXPECT_TRUE(context_dropped);
  EXPECT_EQ(live_after, 0u);
  EXPECT_TRUE(stopped_seen.empty());
}

}  // namespace
}  // namespace rovedizi::harness

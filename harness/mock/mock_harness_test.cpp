/*
 * Checks the mock family by playing whole turns and comparing the events that come out. Most turn
 * tests go through play, which builds a harness on a fresh executor with a map as its environment,
 * starts one run and drains it into a vector. The tests then look at that vector by position, so
 * adding or removing an event in a script shifts the index arithmetic here. Prompt parsing,
 * settings, text cutting and scout titles are also tested directly, without a run.
 */
#include "harness/mock/mock_harness.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "harness/mock/mock_script.h"
#include "harness/mock/mock_scripts.h"
#include "harness/testing/run_async.h"
#include "util/watch.h"

namespace rovedizi::harness::mock {
namespace {

using Env = std::map<std::string, std::string>;

// The closure owns its copy of the map, so it may outlive the caller's. A missing name gives none
// while a name set to "" gives an empty string, which lets a test tell unset from empty.
util::EnvLookup lookup(Env env) {
  return [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Takes the handle by value so that it lives in the coroutine frame across every wait. The loop
// stops when next() gives no event, that is, at the end of the stream and not at a "done" event,
// so anything sent after "done" would show up in the result.
boost::asio::awaitable<std::vector<AgentEvent>> drain(RunHandle handle) {
  std::vector<AgentEvent> out;
  while (auto event = co_await handle.next()) out.push_back(std::move(*event));
  co_return out;
}

RunConfig prompt_config(std::string prompt) {
  RunConfig config;
  config.prompt = std::move(prompt);
  return config;
}

// Plays one mock turn and collects every event of it.
std::vector<AgentEvent> play(Env env, std::string prompt, RunContext context = RunContext()) {
  // The lambda borrows env, prompt and context by reference, which works because run_async hands
  // back the events themselves and so returns after the coroutine is done.
  return testing::run_async(
      [&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<std::vector<AgentEvent>> {
        // The harness must stay alive until the drain is over, since dropping it cancels its runs.
        // As a local of this coroutine it outlasts the co_await on drain.
        MockHarness mock(ex, default_demo_events(), lookup(env));
        auto handle = co_await mock.start_run(prompt_config(prompt), std::move(context));
        // A failed start comes back as an empty list, which a size or type check in the test then
        // reports.
        if (!handle) co_return std::vector<AgentEvent>{};
        co_return co_await drain(std::move(*handle));
      });
}

std::vector<std::string> types(const std::vector<AgentEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(e.type());
  return out;
}

// Gives "" for an event that carries no text, so a wrong kind of event fails the text comparison
// instead of throwing. It does not look inside a subagent event; callers pass the nested event
// themselves.
std::string text_of(const AgentEvent& e) {
  if (auto* t = std::get_if<event::TextDelta>(&e.value)) return t->text;
  if (auto* r = std::get_if<event::ReasoningDelta>(&e.value)) return r->text;
  return "";
}

// Collects ids from top-level tool calls alone. Results are skipped, so a call and its result
// count once, and calls nested in a subagent event are left out.
std::vector<std::string> ids_of(const std::vector<AgentEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (auto* c = std::get_if<event::ToolCall>(&e.value)) out.push_back(c->id);
  }
  return out;
}

TEST(MockTurn, DefaultTurnPlaysTheDemoListAsBuilt) {
  auto events = play({}, "hello");
  EXPECT_EQ(events, default_demo_events());
  EXPECT_EQ(types(events),
            (std::vector<std::string>{"textDelta", "textDelta", "toolCall", "toolResult",
                                      "toolCall", "toolResult", "textDelta", "done"}));
  EXPECT_EQ(ids_of(events), (std::vector<std::string>{"mock-tool-1", "mock-tool-2"}));
  EXPECT_EQ(std::get<event::Done>(events.back().value).status, DoneStatus::Completed);
  // What the application shows of it: the heading line, and a closing text that ends the turn
  // with the mock's sign-off.
  EXPECT_EQ(text_of(events[0]),
            "## Streaming pipeline\n\nEvery turn flows through the same path:\n\n");
  const std::string closing = text_of(events[6]);
  // The size is in bytes, not characters.
  EXPECT_EQ(closing.size(), 265u);
  EXPECT_TRUE(closing.ends_with("*Mock harness reporting in.*")) << closing;
  EXPECT_NE(closing.find("```cpp\n"), std::string::npos) << closing;
}

// Outer blanks around the command are dropped before the message is taken. Without a message,
// whether the prompt is "/error" or "/error" plus blanks, the command is not recognised and the
// demo turn plays.
TEST(MockTurn, ErrorCommandErrorsWithItsMessage) {
  auto events = play({}, "  /error boom  ");
  ASSERT_EQ(types(events), (std::vector<std::string>{"error", "done"}));
  EXPECT_EQ(std::get<event::Error>(events[0].value).message, "boom");
  EXPECT_EQ(std::get<event::Done>(events[1].value).status, DoneStatus::Errored);
  EXPECT_EQ(play({}, "/error   "), default_demo_events());
  EXPECT_EQ(play({}, "/error"), default_demo_events());
}

TEST(MockTurn, SettingsCommandNamesTheRunsSandboxAndApprovals) {
  struct Case {
    proto::SandboxMode sandbox;
    bool bypass;
    const char* line;
  };
  for (const Case& c :
       {Case{proto::SandboxMode::ReadOnly, false, "sandbox: read-only, approvals: asked"},
        Case{proto::SandboxMode::DangerFullAccess, true,
             "sandbox: danger-full-access, approvals: bypassed"}}) {
    // Builds its own run instead of using play, which takes just a prompt and could not set the
    // sandbox and approval fields.
    auto config = prompt_config(" /settings ");
    config.sandbox = c.sandbox;
    config.bypass_permissions = c.bypass;
    auto events = testing::run_async(
        [&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<std::vector<AgentEvent>> {
          MockHarness mock(ex, default_demo_events(), lookup({}));
          auto handle = co_await mock.start_run(config, RunContext());
          if (!handle) co_return std::vector<AgentEvent>{};
          co_return co_await drain(std::move(*handle));
        });
    ASSERT_EQ(events.size(), 2u) << c.line;
    EXPECT_EQ(text_of(events[0]), c.line);
    EXPECT_EQ(events[1].type(), std::string_view("done")) << c.line;
  }
}

TEST(MockTurn, ChoosesTheScriptFromThePrompt) {
  struct Case {
    std::string prompt;
    std::optional<std::uint64_t> scouts;  // none: not the fan-out
  };
  // A count is held between 1 and 200, so 0 becomes 1 and 999 becomes 200. A missing or unreadable
  // count gives 40, and "/fanoutx" is no fan-out because the command word must end there.
  std::vector<Case> cases = {
      {"/fanout", 40},        {"/fanout 3", 3},    {" /fanout\t7 ", 7},        {"/fanout 0", 1},
      {"/fanout 999", 200},   {"/fanout abc", 40}, {"/fanoutx", std::nullopt}, {"/fanout +5", 5},
      {"hello", std::nullopt}};
  for (const auto& c : cases) {
    auto choice = choose_script(c.prompt);
    auto* fanout = std::get_if<FanoutScript>(&choice);
    // Stops the test on a mismatch, so below a found fan-out implies that c.scouts holds a value
    // to dereference.
    ASSERT_EQ(fanout != nullptr, c.scouts.has_value()) << c.prompt;
    if (fanout) {
      EXPECT_EQ(fanout->scouts, *c.scouts) << c.prompt;
    }
  }
}

TEST(MockSettings, FlagsCountsAndDefaults) {
  // Flags are on for text other than "" and "0", so even "no" turns the question on. Counts accept
  // a leading plus; "-5" does not parse and leaves the delay at 0, and a repeat of 0 is raised to
  // 1 so that the body plays at least once.
  auto s = read_settings(lookup({{"ROVEDIZI_MOCK_QUESTION", "no"},
                                 {"ROVEDIZI_MOCK_TABLE", "0"},
                                 {"ROVEDIZI_MOCK_CODE", ""},
                                 {"ROVEDIZI_MOCK_REPEAT", "0"},
                                 {"ROVEDIZI_MOCK_DELAY_MS", "-5"},
                                 {"ROVEDIZI_MOCK_CHARS", "+7"},
                                 {"ROVEDIZI_MOCK_SUBAGENT_DELAY_MS", "0"}}));
  EXPECT_TRUE(s.question);
  EXPECT_FALSE(s.table);
  EXPECT_FALSE(s.code);
  EXPECT_EQ(s.repeat, 1u);
  EXPECT_EQ(s.delay_ms, 0u);
  EXPECT_EQ(s.chars, 7u);
  EXPECT_EQ(s.subagent_delay_ms, 0u);
  // The last entry is 2^64, one more than a 64-bit count can hold; it is refused rather than
  // wrapped to 0. The largest value that fits is checked after the loop.
  for (std::string bad : {"", "+", "-1", "1x", "18446744073709551616"}) {
    EXPECT_EQ(parse_count(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(parse_count("18446744073709551615"), 18446744073709551615ull);
}

TEST(MockTurn, UsageLimitSectionWithAResetTimeReportsTheLimitTwiceBeforeItsError) {
  // The reset time is computed from the clock during the run, so it cannot be compared exactly.
  // Readings before and after the turn, each plus the 60000 ms of the setting, enclose it.
  const auto before = std::chrono::system_clock::now();
  auto events =
      play({{"ROVEDIZI_MOCK_ERROR", "1"}, {"ROVEDIZI_MOCK_LIMIT_RESET_MS", "60000"}}, "hi");
  const std::size_t n = events.size();
  ASSERT_GE(n, 4u);
  // Counted from the end, the turn closes with limit, limit, error, done at n-4 to n-1.
  const auto* limit = std::get_if<event::LimitReached>(&events[n - 4].value);
  ASSERT_NE(limit, nullptr);
  ASSERT_TRUE(limit->resets_at.has_value());
  EXPECT_GE(*limit->resets_at, before + std::chrono::seconds(60));
  EXPECT_LE(*limit->resets_at, std::chrono::system_clock::now() + std::chrono::seconds(60));
  // The same limit reported again without its time, as real agents do.
  const auto* again = std::get_if<event::LimitReached>(&events[n - 3].value);
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(again->resets_at.has_value());
  EXPECT_TRUE(std::holds_alternative<event::Error>(events[n - 2].value));
  // Without the reset time the section is the error alone.
  auto plain = play({{"ROVEDIZI_MOCK_ERROR", "1"}}, "hi");
  // Both limit reports are gone, the error and "done" stay, hence two events fewer.
  EXPECT_EQ(plain.size(), n - 2);
}

TEST(MockTurn, RepeatPlaysTheBodyThatManyTimes) {
  auto events = play({{"ROVEDIZI_MOCK_REPEAT", "3"}}, "hi");
  // The demo list is 7 body events plus "done". Three passes over the body and one closing event
  // make 3 * 7 + 1 = 22, and index 7 is where the second pass begins.
  ASSERT_EQ(events.size(), 22u);
  EXPECT_EQ(events[7], default_demo_events()[0]);
  EXPECT_EQ(types(events).back(), "done");
}

TEST(MockTurn, CharsSplitsTopLevelTextButNotSubagentText) {
  std::vector<AgentEvent> list = {text_delta("héllo world!"),
                                  subagent_event("p", text_delta("nested stays whole")),
                                  text_delta("")};
  // Cuts count characters, not bytes: "héllo" is 6 bytes in UTF-8 yet fills one piece of 5. The 12
  // characters give pieces of 5, 5 and 2, the subagent event passes through whole and the empty
  // text yields no piece, which makes 4 events.
  auto split = chunk_text(list, 5);
  ASSERT_EQ(split.size(), 4u);
  EXPECT_EQ(text_of(split[0]), "héllo");
  EXPECT_EQ(text_of(split[1]), " worl");
  EXPECT_EQ(text_of(split[2]), "d!");
  EXPECT_EQ(split[3], list[1]);
}

TEST(MockTurn, APlayedTurnCutIntoPiecesIsTheWholeTurnCut) {
  // The pieces are cut as the turn plays; they are the same as the whole turn's cut at once.
  const Env sections = {{"ROVEDIZI_MOCK_THINKING", "1"}, {"ROVEDIZI_MOCK_CODE", "1"},
                        {"ROVEDIZI_MOCK_SUBAGENT", "1"}, {"ROVEDIZI_MOCK_TODO", "1"},
                        {"ROVEDIZI_MOCK_TABLE", "1"},    {"ROVEDIZI_MOCK_MEND", "1"},
                        {"ROVEDIZI_MOCK_ERROR", "1"}};
  struct Case {
    Env env;
    std::uint64_t chars;
  };
  // The cases cover pieces of one character, texts that repeat across passes, all sections
  // together, and a size of 1000 that is longer than the demo's closing text.
  const std::vector<Case> cases = {{{}, 4},
                                   {{{"ROVEDIZI_MOCK_REPEAT", "3"}}, 1},
                                   {{{"ROVEDIZI_MOCK_REPEAT", "2"}}, 7},
                                   {sections, 3},
                                   {sections, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chars);
    Env cut = c.env;
    cut["ROVEDIZI_MOCK_CHARS"] = std::to_string(c.chars);
    auto whole = play(c.env, "hi");
    auto played = play(cut, "hi");
    // Compares two separate turns with the same settings apart from the cut, so it also relies on
    // the scripts giving equal events on every run.
    EXPECT_EQ(played, chunk_text(whole, c.chars));
  }
}

TEST(MockTurn, AllSectionsComeInTheirOrder) {
  Env all = {{"ROVEDIZI_MOCK_THINKING", "1"}, {"ROVEDIZI_MOCK_CODE", "1"},
             {"ROVEDIZI_MOCK_SUBAGENT", "1"}, {"ROVEDIZI_MOCK_TODO", "1"},
             {"ROVEDIZI_MOCK_TABLE", "1"},    {"ROVEDIZI_MOCK_MEND", "1"},
             {"ROVEDIZI_MOCK_ERROR", "1"}};
  auto events = play(all, "hi");
  // The sum is 76: the demo body without its "done", then the sections in order, with the three
  // check texts, the error and "done" at indices 71 to 75. Code adds both a tool section near the
  // start and a text near the end.
  ASSERT_EQ(events.size(), 7u + 3 + 2 + 31 + 28 + 3 + 1 + 1);
  auto ids = ids_of(events);
  std::vector<std::string> expected = {"mock-tool-1",    "mock-tool-2", "mock-think-tool",
                                       "mock-code-tool", "mock-sub-1",  "mock-sub-2"};
  for (int i = 0; i < 9; ++i) expected.push_back("mock-todo");
  EXPECT_EQ(ids, expected);
  std::size_t n = events.size();
  EXPECT_TRUE(text_of(events[n - 5]).starts_with("\n### Code check"));
  EXPECT_TRUE(text_of(events[n - 4]).starts_with("\n### Table check"));
  EXPECT_TRUE(text_of(events[n - 3]).starts_with("\n### Streaming mend check"));
  EXPECT_EQ(std::get<event::Error>(events[n - 2].value).message,
            "Claude usage limit reached — try again after the limit resets.");
  EXPECT_EQ(events[n - 1], default_demo_events().back());
  // The last todo round has every item done.
  const auto& last_todo = std::get<event::ToolCall>(events[7 + 3 + 2 + 31 + 25].value);
  for (const auto& item : last_todo.call.value.at("items").as_array()) {
    EXPECT_TRUE(item.at("done").as_bool());
  }
  // The subagent section begins at index 12, and its second event is the first Agent call.
  const auto& sub = std::get<event::ToolCall>(events[7 + 3 + 2 + 1].value);
  EXPECT_EQ(sub.call.value.at("name").as_string(), "Agent: Audit the fold path");
}

// Stands in for the user: ask records the questions it is given and replies at once with the
// answers fixed at construction. None means that the questions went unanswered.
class Answers : public InputBridge {
 public:
  explicit Answers(std::optional<std::vector<UserInputAnswer>> answers)
      : answers_(std::move(answers)) {}
  boost::asio::awaitable<std::optional<std::vector<UserInputAnswer>>> ask(
      std::vector<UserInputQuestion> questions) override {
    asked = std::move(questions);
    co_return answers_;
  }
  std::vector<UserInputQuestion> asked;

 private:
  std::optional<std::vector<UserInputAnswer>> answers_;
};

TEST(MockQuestion, LocksInTheAnsweredLabels) {
  auto bridge = std::make_shared<Answers>(
      std::vector<UserInputAnswer>{{"q-sync", {"Event-driven fold with coalesced commits"}},
                                   {"q-gates", {"Unit tests", "Golden screenshots"}}});
  RunContext context;
  context.input = bridge;
  // The context is copied into play, but both copies share the bridge, so the test can read the
  // recorded questions afterwards. The "/error boom" prompt has no effect: the question setting is
  // looked at before the prompt.
  auto events = play({{"ROVEDIZI_MOCK_QUESTION", "1"}, {"ROVEDIZI_MOCK_DELAY_MS", "1"}},
                     "/error boom", context);
  ASSERT_EQ(types(events), (std::vector<std::string>{"textDelta", "textDelta", "done"}));
  // Labels are joined in answer order across questions, so the one label of q-sync comes before
  // the two of q-gates.
  EXPECT_EQ(text_of(events[1]),
            "Locked in: **Event-driven fold with coalesced commits**, **Unit tests**, **Golden "
            "screenshots**. Proceeding with the plan.");
  ASSERT_EQ(bridge->asked.size(), 2u);
  EXPECT_EQ(bridge->asked[0].id, "q-sync");
  EXPECT_FALSE(bridge->asked[0].multi_select);
  EXPECT_TRUE(bridge->asked[1].multi_select);
  EXPECT_EQ(bridge->asked[1].options.size(), 3u);
}

TEST(MockQuestion, NoAnswersLockInTheDefaults) {
  RunContext dropped;
  dropped.input = std::make_shared<Answers>(std::nullopt);
  auto events = play({{"ROVEDIZI_MOCK_QUESTION", "yes"}}, "hi", dropped);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(text_of(events[1]), "Locked in: **your defaults**. Proceeding with the plan.");
  EXPECT_EQ(play({{"ROVEDIZI_MOCK_QUESTION", "0"}}, "hi"), default_demo_events());
}

// Skips the opening part of a fan-out turn: one heading and three events for each scout. With 7
// scouts the outcomes start at index 1 + 3 * 7 = 22. The list must be at least that long, or the
// range is invalid.
std::vector<AgentEvent> outcome_events(const std::vector<AgentEvent>& events, std::size_t scouts) {
  return std::vector<AgentEvent>(events.begin() + 1 + 3 * scouts, events.end());
}

TEST(MockFanout, OneScoutReportsBack) {
  auto events = play({{"ROVEDIZI_MOCK_DELAY_MS", "1"}}, "/fanout 1");
  // Heading, three opening events, three outcome events, then the summary text and "done": 9 in
  // all.
  ASSERT_EQ(events.size(), 1u + 3 + 3 + 2);
  EXPECT_EQ(text_of(events[0]), "\n### Fan-out\n\nSending 1 scouts across the workspace.\n\n");
  EXPECT_EQ(ids_of(events), (std::vector<std::string>{"mock-fanout-0"}));
  auto outcome = outcome_events(events, 1);
  const auto& nested = std::get<event::Subagent>(outcome[0].value);
  EXPECT_EQ(nested.parent_tool_use_id, "mock-fanout-0");
  EXPECT_EQ(text_of(*nested.event), "Invariants hold; nothing to report.");
  EXPECT_EQ(text_of(outcome[3]), "All 1 scouts reported back.");
  EXPECT_EQ(outcome[4], done_event());
}

TEST(MockFanout, EverySeventhScoutFails) {
  auto events = play({{"ROVEDIZI_MOCK_DELAY_MS", "1"}}, "/fanout 7");
  auto outcome = outcome_events(events, 7);
  // Each scout's outcome is a nested text, its tool result and a nested "done", so scout j fills
  // 3j to 3j + 2. The failing scout 6 has its result at 19 and its "done" at 20; the summary and
  // the turn's own "done" follow at 21 and 22.
  ASSERT_EQ(outcome.size(), 7u * 3 + 2);
  for (std::size_t j = 0; j < 7; ++j) {
    const auto& result = std::get<event::ToolResult>(outcome[j * 3 + 1].value);
    EXPECT_EQ(result.id, "mock-fanout-" + std::to_string(j));
    EXPECT_EQ(result.is_error, j == 6);
    const auto& done = std::get<event::Subagent>(outcome[j * 3 + 2].value);
    EXPECT_EQ(std::get<event::Done>(done.event->value).status,
              j == 6 ? DoneStatus::Errored : DoneStatus::Completed);
  }
  // One failed scout does not fail the turn, which still closes with the ordinary "done".
  EXPECT_EQ(outcome.back(), done_event());
}

// Titles come from a cycle of 40, so scout 40 gets the title of scout 0.
TEST(MockFanout, TitlesRepeatFromScoutForty) {
  EXPECT_EQ(scout_title(0), "Audit the fold path");
  EXPECT_EQ(scout_title(6), "Map the commit cadence");
  EXPECT_EQ(scout_title(40), "Audit the fold path");
}

// A turn paced one minute per event, stopped (or interrupted) while it waits: the stream ends
// at once with nothing sent.
TEST(MockTurn, StopDuringADelayedTurnEndsItAtOnce) {
  for (bool interrupt : {false, true}) {
    auto started = std::chrono::steady_clock::now();
    auto events = testing::run_async([&](boost::asio::any_io_executor ex)
                                         -> boost::asio::awaitable<std::vector<AgentEvent>> {
      MockHarness mock(ex, default_demo_events(), lookup({{"ROVEDIZI_MOCK_DELAY_MS", "60000"}}));
      auto stop = util::make_watch<bool>(ex, false);
      auto interrupts = util::make_watch<std::uint64_t>(ex, 0);
      RunContext context;
      context.stop = stop.receiver;
      context.interrupt = interrupts.receiver;
      auto handle = co_await mock.start_run(prompt_config("hi"), std::move(context));
      // Gives the spawned run time to start and enter its one-minute pause, so that the signal
      // arrives during the wait and not before the first step.
      boost::asio::steady_timer settle(ex, std::chrono::milliseconds(20));
      co_await settle.async_wait(boost::asio::use_awaitable);
      if (interrupt) {
        interrupts.sender.send(1);
      } else {
        stop.sender.send(true);
      }
      co_return co_await drain(std::move(*handle));
    });
    EXPECT_TRUE(events.empty());
    // The bound lies well below the 60 s pause, so a turn that merely waited out its delay would
    // fail here, while a slow machine still has room.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  }
}

TEST(MockDescriptor, AnswersFromBuiltInData) {
  testing::run_async([](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
    MockHarness mock(ex, default_demo_events(), lookup({}));
    EXPECT_EQ(mock.kind(), HarnessKind::Mock);
    EXPECT_EQ(mock.display_name(), "Mock");
    EXPECT_TRUE(mock.supports_steering());
    EXPECT_FALSE(mock.steers_at_turn_boundary());
    EXPECT_EQ(mock.reasoning_levels(), std::vector<ReasoningEffort>{ReasoningEffort::Medium});
    EXPECT_TRUE(mock.is_installed());
    EXPECT_EQ(mock.executable_path(), std::nullopt);
    EXPECT_FALSE(mock.reports_turn_end());
    EXPECT_FALSE(mock.parks_between_turns());
    RunConfig same;
    // Even a config compared with itself is refused, since the mock never changes a run in place.
    EXPECT_FALSE(mock.can_apply_live(same, same));
    auto context = mock.discovery_context();
    // Two layers are checked: the call succeeds, and the value it carries is an empty optional.
    EXPECT_TRUE(context && !context->has_value());
    auto models = co_await mock.discover_models();
    EXPECT_EQ(models, mock_models());
    EXPECT_EQ(mock_models()[1].reasoning_levels.size(), 4u);
    auto catalog = co_await mock.refresh_catalog(false);
    EXPECT_TRUE(catalog && catalog->source == "live" && catalog->models.size() == 2);
    auto idle = co_await mock.start_idle_runtime(RunConfig(), RunContext());
    EXPECT_FALSE(idle.has_value());
    if (!idle) {
      EXPECT_NE(idle.error().to_string().find("idle runtime unsupported"), std::string::npos);
    }
    // An error command as title prompt shows that title runs choose their script the same way as
    // agent runs.
    auto title = co_await mock.generate_title(prompt_config("/error no title"), RunContext());
    EXPECT_TRUE(title.has_value());
    // ASSERT_TRUE would expand to a plain return, which a coroutine may not contain, so the early
    // exit is written by hand.
    if (!title) co_return;
    auto events = co_await drain(std::move(*title));
    EXPECT_EQ(types(events), (std::vector<std::string>{"error", "done"}));
  });
}

}  // namespace
}  // namespace rovedizi::harness::mock

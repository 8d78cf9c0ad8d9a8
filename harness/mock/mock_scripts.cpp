/*
 * Plays the mock's scripts into one run's event stream as coroutines. play_script waits out the
 * start delay, picks the question script, the fan-out or an event list, and sends everything
 * through ScriptRun. ScriptRun checks for a stop or an interrupt around each send and pause and
 * reports it as false, on which the scripts return without sending a closing Done. The helper
 * coroutines take the run by reference, so it must outlive them; play_script owns it and awaits
 * them.
 */
#include "harness/mock/mock_scripts.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "harness/mock/mock_script.h"
#include "proto/run_settings.h"

namespace rovedizi::harness::mock {
namespace {

// A pause is taken in slices this long, so that a stop or an interrupt ends it soon.
constexpr std::chrono::milliseconds kPauseSlice{20};

}  // namespace

ScriptRun::ScriptRun(RunEventSender events, RunContext context,
                     boost::asio::any_io_executor executor)
    : events_(std::move(events)), context_(std::move(context)), executor_(std::move(executor)) {
  // Remembers the interrupt value from before the script starts, so that only a later change
  // counts as an interrupt of this run.
  if (context_.interrupt) interrupts_at_start_ = context_.interrupt->borrow();
}

// Stop is a flag and interrupt a value compared with the one taken at the start. Either may be
// absent from the context, and is then ignored.
bool ScriptRun::ended() {
  if (context_.stop && context_.stop->borrow()) return true;
  return context_.interrupt && context_.interrupt->borrow() != interrupts_at_start_;
}

boost::asio::awaitable<bool> ScriptRun::send(AgentEvent event) {
  // Checked before the send, so no event goes out after a stop or an interrupt has been seen.
  if (ended()) co_return false;
  co_return co_await events_.send(std::move(event));
}

boost::asio::awaitable<bool> ScriptRun::pause(std::uint64_t ms) {
  // The steady clock keeps the pause at its length when the system time is changed.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  boost::asio::steady_timer timer(executor_);
  // The body runs at least once, so even a pause of 0 checks for a stop and goes through the
  // timer.
  do {
    if (ended()) co_return false;
    // The last slice is cut to the deadline: 50 ms is waited as 20, 20 and 10. A stop is noticed
    // after about one slice at most.
    timer.expires_at(std::min(deadline, std::chrono::steady_clock::now() + kPauseSlice));
    co_await timer.async_wait(boost::asio::use_awaitable);
  } while (std::chrono::steady_clock::now() < deadline);
  co_return !ended();
}

// A missing bridge and a question left without a result both come back as an empty list, so the
// caller has one case to handle.
boost::asio::awaitable<std::vector<UserInputAnswer>> ScriptRun::ask(
    std::vector<UserInputQuestion> questions) {
  if (!context_.input) co_return std::vector<UserInputAnswer>{};
  auto bridge = context_.input;
  // This wait is not sliced: a stop or an interrupt is not looked for here, but in the pause that
  // follows.
  auto answers = co_await bridge->ask(std::move(questions));
  co_return answers.value_or(std::vector<UserInputAnswer>{});
}

std::vector<UserInputQuestion> decision_questions() {
  UserInputQuestion sync;
  sync.id = "q-sync";
  sync.header = "Question";
  sync.question = "Which sync strategy should the rewrite use?";
  sync.options = {"Poll the doc host every 120ms", "Event-driven fold with coalesced commits",
                  "Hybrid: event-driven with a polling fallback"};
  UserInputQuestion gates;
  gates.id = "q-gates";
  gates.header = "Question";
  gates.question = "Which suites should gate the merge?";
  gates.options = {"Unit tests", "End-to-end (two-device)", "Golden screenshots"};
  // Only the second question sets this, so one request covers both kinds and an answer can carry
  // several labels.
  gates.multi_select = true;
  return {std::move(sync), std::move(gates)};
}

boost::asio::awaitable<void> ask_decisions(ScriptRun& run, std::uint64_t delay_ms) {
  // With no delay set, the steps are still 50 ms apart.
  std::uint64_t step = delay_ms != 0 ? delay_ms : 50;
  if (!co_await run.pause(step)) co_return;
  co_await run.send(
      text_delta("Before I wire the reconciliation path I need two decisions from you.\n\n"));
  if (!co_await run.pause(step)) co_return;
  auto answers = co_await run.ask(decision_questions());
  if (!co_await run.pause(step)) co_return;
  std::string labels;
  for (const auto& answer : answers) {
    for (const auto& label : answer.labels) {
      // The separator closes one bold span and opens the next. "Unit tests" and "Golden
      // screenshots" come out as "**Unit tests**, **Golden screenshots**" once the sentence adds
      // the outer markers.
      if (!labels.empty()) labels += "**, **";
      labels += label;
    }
  }
  // Keeps the sentence whole when nothing was answered.
  if (labels.empty()) labels = "your defaults";
  co_await run.send(text_delta("Locked in: **" + labels + "**. Proceeding with the plan."));
  co_await run.send(done_event());
}

// Five verbs by eight subjects give 40 different titles, then they repeat. Scout 12 is verb 2 and
// subject 2, "Profile the sync client"; scout 40 has the title of scout 0.
std::string scout_title(std::uint64_t scout) {
  static const char* kVerbs[] = {"Audit", "Map", "Profile", "Verify", "Trace"};
  static const char* kSubjects[] = {"the fold path",       "the commit cadence", "the sync client",
                                    "the registry doc",    "the composer dock",  "the sidebar sort",
                                    "the diff reconciler", "the relay transport"};
  return std::string(kVerbs[scout % 5]) + " " + kSubjects[(scout / 5) % 8];
}

// The id must be built just as in fan_out_scouts, where the launch and its result use it.
AgentEvent fanout_subagent_event(std::uint64_t scout, AgentEvent event) {
  return subagent_event("mock-fanout-" + std::to_string(scout), std::move(event));
}

// First launches every scout, then reports them one by one, so all are open together before the
// first result arrives.
boost::asio::awaitable<void> fan_out_scouts(ScriptRun& run, std::uint64_t scouts,
                                            std::uint64_t delay_ms) {
  std::vector<AgentEvent> opening;
  opening.push_back(text_delta("\n### Fan-out\n\nSending " + std::to_string(scouts) +
                               " scouts across the workspace.\n\n"));
  for (std::uint64_t j = 0; j < scouts; ++j) {
    std::string title = scout_title(j);
    std::string prompt = title + " and report anything that breaks its invariants.";
    opening.push_back(agent_tool_call("mock-fanout-" + std::to_string(j), title, prompt));
    opening.push_back(fanout_subagent_event(j, AgentEvent{event::UserMessage{prompt}}));
    opening.push_back(fanout_subagent_event(j, text_delta("Reading the code paths involved.\n\n")));
  }
  for (auto& e : opening) {
    if (!co_await run.send(std::move(e))) co_return;
    // Fixed at 40 ms whatever `delay_ms` is. For 40 scouts the opening has 121 events and takes
    // nearly five seconds.
    if (!co_await run.pause(40)) co_return;
  }
  for (std::uint64_t j = 0; j < scouts; ++j) {
    if (!co_await run.pause(delay_ms)) co_return;
    // Every seventh scout fails: 6, 13, 20, 27 and 34 out of 40. With fewer than seven scouts none
    // does.
    bool failed = j % 7 == 6;
    auto outcome = text_delta(failed ? "Could not reproduce the setup; giving up."
                                     : "Invariants hold; nothing to report.");
    if (!co_await run.send(fanout_subagent_event(j, std::move(outcome)))) co_return;
    // The launch's result goes out before the nested Done, and `failed` sets both, so they agree.
    if (!co_await run.send(tool_result("mock-fanout-" + std::to_string(j), failed))) co_return;
    auto nested = done_event(failed ? DoneStatus::Errored : DoneStatus::Completed);
    if (!co_await run.send(fanout_subagent_event(j, std::move(nested)))) co_return;
  }
  co_await run.send(text_delta("All " + std::to_string(scouts) + " scouts reported back."));
  // The turn itself completes even when some scouts failed.
  co_await run.send(done_event());
}

std::string run_rights(const RunConfig& config) {
  return "sandbox: " + std::string(proto::sandbox_mode_word(config.sandbox)) +
         ", approvals: " + (config.bypass_permissions ? "bypassed" : "asked");
}

// The arguments are taken by value, because the coroutine goes on using them after the call that
// created it.
boost::asio::awaitable<void> play_script(ScriptRun run, MockSettings settings,
                                         std::vector<AgentEvent> demo, std::string prompt,
                                         std::string rights) {
  if (settings.start_delay_ms != 0) {
    const bool resumed = co_await run.pause(settings.start_delay_ms);
    if (!resumed) co_return;
  }
  // This setting wins over the prompt, which is not looked at in that case.
  if (settings.question) {
    co_await ask_decisions(run, settings.delay_ms);
    co_return;
  }
  auto choice = choose_script(prompt);
  if (auto* fanout = std::get_if<FanoutScript>(&choice)) {
    std::uint64_t delay = settings.delay_ms != 0 ? settings.delay_ms : 2500;
    co_await fan_out_scouts(run, fanout->scouts, delay);
    co_return;
  }
  // Made as it is played: a long demo script is never held whole.
  auto script = [&]() -> ScriptEvents {
    // Moving the message out leaves `choice` holding an ErrorScript, so the test for DemoScript
    // below still works.
    if (auto* error = std::get_if<ErrorScript>(&choice))
      return ScriptEvents(error_script(std::move(error->message)));
    if (std::holds_alternative<SettingsScript>(choice))
      return ScriptEvents({text_delta(std::move(rights)), done_event()});
    return ScriptEvents::demo(demo, settings);
  };
  ScriptEvents events = script();
  // Only the demo script is paced; the error and settings scripts go out without pauses.
  const bool paced = std::holds_alternative<DemoScript>(choice) &&
                     (settings.delay_ms != 0 || settings.subagent_delay_ms.has_value());
  while (auto e = events.next()) {
    if (paced) {
      bool nested = std::holds_alternative<event::Subagent>(e->value);
      // Nested events use their own delay when one is set, 0 included, and otherwise `delay_ms`.
      // With only a subagent delay of 30, nested events wait 30 ms and the others 0.
      std::uint64_t ms =
          nested && settings.subagent_delay_ms ? *settings.subagent_delay_ms : settings.delay_ms;
      // The pause comes before each event, and a cut piece counts as one: 100 characters cut by 10
      // at 50 ms take about 500 ms.
      if (!co_await run.pause(ms)) co_return;
    }
    if (!co_await run.send(std::move(*e))) co_return;
  }
}

}  // namespace rovedizi::harness::mock

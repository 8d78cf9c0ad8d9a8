// How automation runs settle: the run report, turn outcomes, cancels and the tools a running
// chat is served.
#include <gtest/gtest.h>

#include "engine/automations/host/testing/runs_fixture.h"

namespace rovedizi::automations {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;

// The report only records the outcome; the end of the turn settles the run, and that step reads
// the diff, archives run and chat and removes the worktree.
TEST_F(AutomationRuns, ANoActionReportArchivesTheChatAndRemovesAnUnchangedWorktree) {
  Automation a = saved();
  auto runs = run_now(a);
  const std::string chat = *runs.at(0).chatId;
  // The chat works in a linked worktree of the repository, as the engine makes it.
  const fs::path worktree = root / "wt";
  // The new branch starts at the repository's HEAD with nothing written on top, which is why the
  // settled diff is 0 files, 0 insertions and 0 deletions.
  ASSERT_EQ(sh("cd " + repo.string() + " && git worktree add -q -b rovedizi/x " +
               worktree.string() + " 2>/dev/null"),
            0);
  // Settlement learns the run's folder and branch from the chat, so both are set before the turn
  // ends.
  hooks->chats[chat].folder = worktree.string();
  hooks->chats[chat].branch = "rovedizi/x";
  // The blanks around the summary are there to be trimmed: the run keeps "Nothing".
  auto reported =
      run(report_automation_result(host, chat, proto::AutomationOutcome::NoAction, "  Nothing  "));
  ASSERT_TRUE(reported) << to_string(reported.error());
  settle_turn(chat);
  AutomationRun settled = load(runs[0].id);
  EXPECT_EQ(settled.status, Status::Settled);
  EXPECT_EQ(settled.outcome, proto::AutomationOutcome::NoAction);
  EXPECT_EQ(settled.summary, "Nothing");
  EXPECT_EQ(settled.diffStat, (DiffStat{0, 0, 0}));
  EXPECT_EQ(settled.branch, "rovedizi/x");
  EXPECT_TRUE(settled.read);
  EXPECT_TRUE(settled.archived);
  EXPECT_EQ(hooks->archived, std::vector<std::string>{chat});
  EXPECT_EQ(hooks->removed, std::vector<std::string>{worktree.string()});
  // Settling releases the chat, yet the late reports below still find the run by its chat id.
  EXPECT_FALSE(is_automation_chat(chat));

  // A late report is taken within 600 s of the end, refused at 600 s.
  clock->t += 599s;
  // A long summary keeps its first 2048 bytes, cut before a character that would be split.
  const std::string long_summary = std::string(2047, 'a') + "\xc3\xa9" + std::string(950, 'b');
  // The text is 2047 + 2 + 950 = 2999 bytes. A cut at byte 2048 would fall inside the two-byte
  // character, so the cut moves back to 2047 and the ellipsis follows.
  EXPECT_TRUE(
      run(report_automation_result(host, chat, proto::AutomationOutcome::Done, long_summary)));
  EXPECT_EQ(load(runs[0].id).summary, std::string(2047, 'a') + "\u2026");
  // A late report replaces the outcome the run settled with, here no_action by done.
  EXPECT_EQ(load(runs[0].id).outcome, proto::AutomationOutcome::Done);
  // Unknown is what settlement writes when no report came, so an agent may not send it. The run is
  // still 599 s old here, so it is the status that is refused and not the time.
  EXPECT_EQ(
      to_string(run(report_automation_result(host, chat, proto::AutomationOutcome::Unknown, "x"))
                    .error()),
      "status must be done, blocked, failed or no_action");
  // One more second makes exactly 600 s, the first moment that is too late.
  clock->t += 1s;
  auto late = run(report_automation_result(host, chat, proto::AutomationOutcome::Done, "x"));
  ASSERT_FALSE(late);
  EXPECT_EQ(to_string(late.error()), "report_result is only for automation runs");
}

// Without a report the turn's end still settles the run, but its outcome is unknown, and nothing
// is archived or removed.
TEST_F(AutomationRuns, ARunWithoutAReportSettlesUnknownAndKeepsAChangedWorktree) {
  Automation a = saved();
  auto runs = run_now(a);
  const std::string chat = *runs.at(0).chatId;
  const fs::path worktree = root / "wt";
  ASSERT_EQ(sh("cd " + repo.string() + " && git worktree add -q -b rovedizi/y " +
               worktree.string() + " 2>/dev/null"),
            0);
  { std::ofstream(worktree / "new.txt") << "x\n"; }
  hooks->chats[chat].folder = worktree.string();
  settle_turn(chat);
  AutomationRun settled = load(runs[0].id);
  EXPECT_EQ(settled.status, Status::Settled);
  EXPECT_EQ(settled.outcome, proto::AutomationOutcome::Unknown);
  // The untracked file counts as one changed file, but its line does not count as an insertion.
  EXPECT_EQ(settled.diffStat, (DiffStat{1, 0, 0}));
  EXPECT_FALSE(settled.archived);
  EXPECT_TRUE(hooks->removed.empty());
  EXPECT_EQ(hooks->notices.back(), "Nightly: No report");
}

// The same run is shown one session row after another. Each pass must either leave it alone or
// move it on, so the order of the passes matters.
TEST_F(AutomationRuns, TurnOutcomesSettleOnlyTheirOwnRun) {
  Automation a = saved(R"("policy":{"maxRunsPerHour":100,"queueDepth":5})");
  auto runs = run_now(a);
  const std::string chat = *runs.at(0).chatId;
  // An outcome from before the run started belongs to an earlier turn.
  registry::Session row;
  row.chat_id = chat;
  row.status = proto::SessionStatus::Idle;
  // The outcome is stamped 30 s before the current time and so before the run's start. Taking it
  // would settle a run whose own turn has not ended.
  row.last_turn_outcome =
      registry::NativeTurnOutcome{proto::TurnOutcomeStatus::Completed, clock->t - 30s, {}};
  run(run_status_pass(host,
                      std::make_shared<const std::vector<registry::Session>>(std::vector{row})));
  EXPECT_EQ(load(runs[0].id).status, Status::Running);
  // A completed turn without an outcome settles only once the session was seen working.
  run(run_status_pass(host, rows_after(chat, proto::SessionStatus::Idle, std::nullopt, "turn-9")));
  EXPECT_EQ(load(runs[0].id).status, Status::Running);
  // Waiting for input changes the run's status and sends a notice, but the run stays live.
  run(run_status_pass(host, rows_after(chat, proto::SessionStatus::AwaitingInput)));
  EXPECT_EQ(load(runs[0].id).status, Status::AwaitingInput);
  EXPECT_EQ(hooks->notices.back(), "Nightly: Waiting on your input");
  clock->t += 1s;
  // A run that awaits input is ended by its turn's outcome just as a running one is.
  run(run_status_pass(
      host, rows_after(chat, proto::SessionStatus::Idle, proto::TurnOutcomeStatus::Errored)));
  EXPECT_EQ(load(runs[0].id).status, Status::Failed);
  EXPECT_EQ(load(runs[0].id).error, "The agent's run failed");
}

TEST_F(AutomationRuns, CancelDecidesOnTheRecordUnderTheLock) {
  // The host-wide limit of 1 is what queues the second run below: the automation's own
  // maxConcurrent of 2 would let both run.
  auto configured = run(configure_automations(host, 1));
  ASSERT_TRUE(configured);
  Automation a = saved(R"("policy":{"maxConcurrent":2,"queueDepth":5})");
  auto first = run_now(a);
  auto queued = run_now(a);
  ASSERT_EQ(queued.at(0).status, Status::Queued);
  // The queued run is cancelled while the first still holds the only slot. In the other order the
  // freed slot could let it start.
  auto cancelled = run(cancel_automation_run(host, queued[0].id));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status, Status::Cancelled);
  auto stopped = run(cancel_automation_run(host, first[0].id));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, Status::Cancelled);
  // Only the running run has a chat to interrupt; the queued one was cancelled without an
  // interrupt.
  EXPECT_EQ(hooks->interrupted, std::vector<std::string>{*first[0].chatId});
  auto again = run(cancel_automation_run(host, first[0].id));
  ASSERT_FALSE(again);
  EXPECT_EQ(to_string(again.error()), "The run already finished");
  EXPECT_EQ(to_string(run(cancel_automation_run(host, "run_none")).error()), "Run not found");
}

// A cancel waiting for the lock while the launcher starts the run sees it running: the agent is
// interrupted and the run settled, never marked cancelled while it works.
TEST_F(AutomationRuns, ACancelBehindALaunchInterruptsTheStartedRun) {
  // Three coroutines share one io_context: the first holds the admission lock while the launcher
  // and then the cancel come to wait for it. The run is still queued when the cancel is called and
  // running when the cancel gets the lock.
  Automation a = saved();
  FiredEvent e = FiredEvent::make_manual("Run now", clock->t);
  auto queued = run(enqueue_event_runs(host, a, e));
  ASSERT_TRUE(queued && queued->size() == 1u);
  // The outer optional stays empty if the cancel never finishes, which tells a hang from an error
  // it returned.
  std::optional<std::expected<AutomationRun, MethodError>> answer;
  // An io_context that ran out of work stays stopped, and without a restart the next run would
  // return at once.
  io.restart();
  // The host is passed as a parameter because parameters are copied into the coroutine's frame. A
  // capture would live in the lambda object, which is gone before the coroutine resumes.
  boost::asio::co_spawn(
      io,
      [](AutomationHostPtr h) -> boost::asio::awaitable<void> {
        auto locking = h->admission().lock();
        auto guard = co_await std::move(locking);
        // Let the launcher's pass and then the cancel line up behind the lock.
        auto executor = co_await boost::asio::this_coro::executor;
        // Each post puts this coroutine behind the handlers already queued, so the two others get
        // their turn while the lock is still held.
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
        guard.unlock();
      }(host),
      boost::asio::detached);
  boost::asio::co_spawn(io, launch_run(host), boost::asio::detached);
  // The launcher was spawned before this, so it is ahead in the line for the lock. The pointer to
  // the answer stays valid because the test waits in io.run until the work is done.
  boost::asio::co_spawn(
      io,
      [](AutomationHostPtr h, std::string id,
         std::optional<std::expected<AutomationRun, MethodError>>* out)
          -> boost::asio::awaitable<void> {
        auto op = cancel_automation_run(h, id);
        *out = co_await std::move(op);
      }(host, queued->at(0).id, &answer),
      boost::asio::detached);
  io.run();
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((*answer)->status, Status::Cancelled);
  // One started chat shows that the launch went first, and its interrupt shows that the cancel
  // acted on the record as it was under the lock.
  ASSERT_EQ(hooks->started.size(), 1u);
  EXPECT_EQ(hooks->interrupted, std::vector<std::string>{hooks->started[0].chat_id});
}

// A run's end by its final status: the error it keeps, the text its failure is counted with
// and the notices its automation's notify setting lets out.
TEST_F(AutomationRuns, TheFinalStatusDecidesTheErrorAndTheNotices) {
  // The given error and the kept one differ only for a time-out without text, which gets a
  // default. A failure without text keeps none, but its notice says "The run failed". A time-out
  // under "always" sends two notices, under "findings" only the failure's; a cancelled run sends
  // none even under "always".
  const struct {
    std::string notify;
    Status status;
    std::optional<std::string> error;
    std::optional<std::string> kept;
    std::vector<std::string> notices;
  } rows[] = {
      {"failure",
       Status::Failed,
       std::nullopt,
       std::nullopt,
       {"Nightly: Run failed: The run failed"}},
      {"always",
       Status::TimedOut,
       std::nullopt,
       "Stopped after the time limit",
       {"Nightly: Run failed: Stopped after the time limit", "Nightly: Timed out"}},
      {"findings", Status::TimedOut, "slow tool", "slow tool", {"Nightly: Run failed: slow tool"}},
      {"success", Status::Failed, "boom", "boom", {}},
      {"never", Status::Failed, "boom", "boom", {}},
      {"always", Status::Cancelled, "Cancelled by you", "Cancelled by you", {}},
  };
  for (const auto& row : rows) {
    // Each row saves an automation of its own, so its failure count starts at 0.
    Automation a = saved(R"("delivery":{"notify":")" + row.notify + R"("})");
    const AutomationRun started = run_now(a).at(0);
    hooks->notices.clear();
    run(finish_run(host, started.id, row.status, row.error));
    const AutomationRun ended = load(started.id);
    EXPECT_EQ(ended.status, row.status) << row.notify;
    EXPECT_EQ(ended.error, row.kept) << row.notify;
    EXPECT_EQ(ended.finishedAt, clock->t) << row.notify;
    // A cancel is not a failure: it leaves the count at 0, where a failure or time-out makes it 1.
    EXPECT_EQ(state_of(a.id).consecutiveFailures, row.status == Status::Cancelled ? 0u : 1u)
        << row.notify;
    EXPECT_EQ(hooks->notices, row.notices) << row.notify;
    EXPECT_FALSE(is_automation_chat(*started.chatId));

    // Settling again changes nothing but releases the chat once more.
    mark_automation_chat(*started.chatId, true);
    // The later clock, the other status and the new error text would each show in the stored run
    // if the second call wrote anything.
    clock->t += 1s;
    run(finish_run(host, started.id, Status::Settled, "later"));
    EXPECT_EQ(load(started.id), ended) << row.notify;
    EXPECT_FALSE(is_automation_chat(*started.chatId));
    EXPECT_EQ(hooks->notices, row.notices) << row.notify;
  }
}

// A run whose automation was deleted is only written with its end.
TEST_F(AutomationRuns, ARunOfADeletedAutomationIsOnlyWrittenFinal) {
  // With "always", the missing notices below come from the deleted automation and not from its
  // notify setting.
  Automation a = saved(R"("delivery":{"notify":"always"})");
  const AutomationRun started = run_now(a).at(0);
  // The definition is erased directly, so the run's record stays behind, still live.
  ASSERT_TRUE(host->change_defs([&](DefsFile& defs) -> std::expected<void, MethodError> {
    std::erase_if(defs.automations, [&](const Automation& x) { return x.id == a.id; });
    return {};
  }));
  // The chat has a branch to offer, so an empty branch on the ended run shows that settlement did
  // not look for it.
  hooks->chats[*started.chatId].branch = "rovedizi/x";
  hooks->notices.clear();
  run(finish_run(host, started.id, Status::Failed, std::nullopt));
  const AutomationRun ended = load(started.id);
  EXPECT_EQ(ended.status, Status::Failed);
  EXPECT_FALSE(ended.error);
  EXPECT_FALSE(ended.branch);
  EXPECT_FALSE(ended.diffStat);
  EXPECT_TRUE(hooks->notices.empty());
  EXPECT_EQ(state_of(a.id).consecutiveFailures, 0u);
}

// Each settlement keeps the automation's 500 newest runs and none older than 90 days, live runs
// always; another automation's runs are not touched.
TEST_F(AutomationRuns, SettlingKeepsTheNewestFiveHundredRunsOfNinetyDays) {
  Automation a = saved(R"("policy":{"maxRunsPerHour":100,"queueDepth":5})");
  const AutomationRun settling = run_now(a).at(0);
  RunTrigger trigger;
  trigger.label = "x";
  trigger.firedAt = clock->t;
  // These runs go straight into the store, since the age of a run made by run_now could not be
  // chosen.
  auto stored = [&](const std::string& automation, Status status, Instant created) {
    AutomationRun r = new_run(automation, trigger, status, created);
    EXPECT_TRUE(host->insert_run(r, "{}"));
    return r.id;
  };
  const std::string old_queued = stored(a.id, Status::Queued, clock->t - 100 * 24h);
  const std::string old_other = stored("aut_other", Status::Settled, clock->t - 100 * 24h);
  const std::string old_final = stored(a.id, Status::Failed, clock->t - 91 * 24h);
  const std::string recent_final = stored(a.id, Status::Settled, clock->t - 89 * 24h);
  // The skipped runs are one second apart, from 60 minutes ago to 51 minutes 40 seconds ago, so
  // all of them are newer than the 89-day-old run.
  for (int i = 0; i < 501; ++i) stored(a.id, Status::Skipped, clock->t - 1h + i * 1s);
  run(finish_run(host, settling.id, Status::Failed, "x"));
  auto kept = runs_of(a.id);
  // The automation has 505 runs before the cut. The 500 newest are the settled run and 499 skipped
  // ones; the old queued run is kept on top, and the two oldest skipped runs and both old final
  // ones go.
  EXPECT_EQ(kept.size(), 501u);  // the 500 newest, the settled run among them, and a live one
  auto has = [&](const std::string& id) {
    return std::ranges::any_of(kept, [&](const AutomationRun& r) { return r.id == id; });
  };
  EXPECT_TRUE(has(old_queued));
  EXPECT_TRUE(has(settling.id));
  EXPECT_FALSE(has(old_final));
  // At 89 days this run is within the age limit and goes because 500 newer ones exist.
  EXPECT_FALSE(has(recent_final));
  EXPECT_EQ(runs_of("aut_other").size(), 1u);
  EXPECT_TRUE(host->load_run(old_other).value());
}

// A run that settles with nothing to do: it and its chat are archived only when its diff shows
// no changed file, its chat only when the automation opened it, and its own worktree is removed
// only when nothing in it is new (no change, no commit past the base).
TEST_F(AutomationRuns, ANoActionRunIsArchivedAndItsWorktreeRemovedOnlyWhenUntouched) {
  const auto head = proc::git("git", {"rev-parse", "HEAD"}, repo.string(), 30s);
  ASSERT_TRUE(head);
  // Git ends its output with a newline, which must not become part of the base commit's id.
  const std::string base(util::trim(*head));
  // The two decisions use different evidence. In the undone commit the final files equal the base,
  // so the run is archived, but its two commits are new and the worktree stays. Without a base,
  // commits past it cannot be ruled out, so the worktree stays there too.
  const struct {
    std::string name;
    std::string extra;  // the automation's members
    std::string work;   // run in the worktree before the run ends
    bool with_base;     // the payload names the base commit
    bool archived;      // the run and its chat are archived
    bool chat_archived;
    bool removed;
  } rows[] = {
      {"untouched", "", "true", true, true, true, true},
      {"a commit undone by the next", "",
       "echo x > f && git add f && git -c user.email=a@b -c user.name=a commit -qm add && git rm "
       "-q f && git -c user.email=a@b -c user.name=a commit -qm rm",
       true, true, true, false},
      {"an untracked file", "", "echo x > f", true, false, false, false},
      {"no base", "", "true", false, true, true, false},
      {"into an existing chat",
       R"("action":{"kind":"message_chat","chat":"c1","harness":"codex","prompt":"p"})", "true",
       true, true, false, false},
      {"archiving off", R"("delivery":{"autoArchiveNoAction":false})", "true", true, false, false,
       false},
  };
  // This is the chat the message_chat row writes to. That row's run still carries chat_4, so what
  // spares its chat is the automation's action and not a matching id.
  hooks->chats["c1"] = ChatInfo{std::nullopt, false, std::nullopt};
  int i = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path worktree = root / ("wt" + std::to_string(i));
    const std::string chat = "chat_" + std::to_string(i++);
    // The row's work runs inside the fresh worktree; "true" is the shell command that does
    // nothing.
    ASSERT_EQ(sh("cd " + repo.string() + " && git worktree add -q -b " + chat + " " +
                 worktree.string() + " 2>/dev/null && cd " + worktree.string() + " && " + row.work),
              0);
    hooks->chats[chat] = ChatInfo{worktree.string(), false, chat};
    Automation a = saved(row.extra);
    RunTrigger trigger;
    trigger.label = "x";
    trigger.firedAt = clock->t;
    // The run is stored as running with its report already in, without a launch, so each row
    // controls exactly what settlement finds.
    AutomationRun r = new_run(a.id, trigger, Status::Running, clock->t);
    r.chatId = chat;
    r.outcome = proto::AutomationOutcome::NoAction;
    RunPayload payload;
    // Only a worktree marked as the run's own may be removed.
    payload.ownWorktree = true;
    if (row.with_base) payload.baseSha = base;
    ASSERT_TRUE(host->insert_run(r, encode_payload(payload)));
    hooks->archived.clear();
    hooks->removed.clear();
    run(finish_run(host, r.id, Status::Settled, std::nullopt));
    const AutomationRun ended = load(r.id);
    EXPECT_EQ(ended.status, Status::Settled);
    EXPECT_EQ(ended.archived, row.archived);
    // A run that is archived is marked read as well; one that is not stays unread.
    EXPECT_EQ(ended.read, row.archived);
    EXPECT_EQ(hooks->archived,
              row.chat_archived ? std::vector<std::string>{chat} : std::vector<std::string>{});
    EXPECT_EQ(hooks->removed, row.removed ? std::vector<std::string>{worktree.string()}
                                          : std::vector<std::string>{});
    // The payload was inserted without a folder, so settlement stored the chat's folder in it, and
    // keeps it even when the worktree is removed.
    EXPECT_EQ(payload_of(r.id).cwd, worktree.string());
  }
}

// Dropping a RunAutomation call stops only its wait: the run is stored and started.
TEST_F(AutomationRuns, ADroppedRunCallStillStartsTheRun) {
  Automation a = saved();
  boost::asio::cancellation_signal cancel;
  io.restart();
  // The cancellation slot is bound to the completion handler, which is how the signal reaches the
  // spawned call. The handler ignores both exception and result, since a dropped caller reads
  // neither.
  boost::asio::co_spawn(
      io, run_automation(host, a.id, std::nullopt, std::nullopt),
      boost::asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr, auto) {}));
  // Poll runs only what is ready and does not block, so the call has begun before it is cancelled.
  io.poll();
  // A coroutine started by co_spawn reacts by default to terminal cancellation only.
  cancel.emit(boost::asio::cancellation_type::terminal);
  // The run's own work is still on the io_context and finishes here without its caller.
  io.run();
  auto runs = runs_of(a.id);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, Status::Running);
  EXPECT_EQ(hooks->started.size(), 1u);
}

TEST_F(AutomationRuns, RescheduleAndRunToolsServeOnlyARunningChat) {
  // The automation must allow its agent to move the next run; the tool has one filled and one
  // empty environment value.
  Automation a = saved(
      R"("allowSelfReschedule":true,"tools":[{"kind":"custom","name":"gh","command":"gh-mcp",)"
      R"("args":["serve"],"env":{"GH_TOKEN":"secret","EMPTY":""}}])");
  auto runs = run_now(a);
  const std::string chat = *runs.at(0).chatId;
  auto tools = run(get_automation_run_tools(host, chat));
  ASSERT_TRUE(tools) << to_string(tools.error());
  // The empty variable is left out, so the tool is not started with a blank value.
  EXPECT_EQ(util::json_compact(*tools),
            R"({"servers":[{"name":"gh","command":"gh-mcp","args":["serve"],)"
            R"("env":{"GH_TOKEN":"secret"}}]})");
  EXPECT_EQ(to_string(run(get_automation_run_tools(host, "other")).error()),
            "This chat is not a running automation");

  // The current moment itself is refused: the time must lie in the future.
  EXPECT_EQ(to_string(run(reschedule_automation(host, chat, clock->t)).error()),
            "Pick a time within the next 31 days");
  // 31 days are 31 * 86400 = 2678400 s. One second more is refused, while exactly 31 days is
  // accepted below.
  EXPECT_EQ(to_string(run(reschedule_automation(host, chat, clock->t + 2678401s)).error()),
            "Pick a time within the next 31 days");
  auto moved = run(reschedule_automation(host, chat, clock->t + 2678400s));
  ASSERT_TRUE(moved) << to_string(moved.error());
  EXPECT_EQ(moved->notes.back(), "Moved the next run to 2025-07-03 08:00 UTC");
  // The new time is kept in the automation's state, while the note about it goes on the run that
  // asked.
  EXPECT_EQ(state_of(a.id).nextRunOverride, clock->t + 2678400s);
}

}  // namespace
}  // namespace rovedizi::automations

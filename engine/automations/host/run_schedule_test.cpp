// The scheduler tick: catch-up after the engine was off, live-run supervision, restored runs,
// preflight items and the git trigger; and the run diff's shortstat.
#include <gtest/gtest.h>

#include "engine/automations/host/testing/runs_fixture.h"

namespace rovedizi::automations {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;

TEST_F(AutomationRuns, ScheduleCatchUpAfterTheEngineWasOff) {
  for (auto catch_up : {"latest", "none"}) {
    SCOPED_TRACE(catch_up);
    Automation a = saved(R"("triggers":[{"kind":"schedule","preset":"hourly","minute":0}],)"
                         R"("policy":{"catchUp":")" +
                         std::string(catch_up) + R"(","queueDepth":5})");
    // lastCheck three hours back, before this host was opened.
    clock->t = at("2025-06-02T08:00:00Z");
    ASSERT_TRUE(host->change_defs([&](DefsFile& defs) -> std::expected<void, MethodError> {
      defs.state[a.id].lastCheck = at("2025-06-02T05:30:00Z");
      return {};
    }));
    clock->t = at("2025-06-02T08:30:00Z");
    open();
    hooks->notices.clear();
    tick();
    auto runs = runs_of(a.id);
    std::vector<std::string> shown;
    for (const auto& r : runs) {
      shown.push_back(
          std::string(proto::run_status_word(r.status)) + " " +
          util::format_rfc3339_utc(*r.trigger.scheduledFor) +
          (r.skipReason ? " " + std::string(proto::skip_reason_word(r.skipReason->kind)) : "") +
          (r.trigger.catchUp ? " catch-up" : ""));
    }
    std::sort(shown.begin(), shown.end());
    if (std::string(catch_up) == "latest") {
      EXPECT_EQ(shown, (std::vector<std::string>{"running 2025-06-02T08:00:00Z catch-up",
                                                 "skipped 2025-06-02T06:00:00Z engine_offline",
                                                 "skipped 2025-06-02T07:00:00Z engine_offline"}));
      EXPECT_EQ(hooks->notices, std::vector<std::string>{"Nightly: Running the missed 08:00 run"});
    } else {
      EXPECT_EQ(shown, (std::vector<std::string>{"skipped 2025-06-02T06:00:00Z engine_offline",
                                                 "skipped 2025-06-02T07:00:00Z engine_offline",
                                                 "skipped 2025-06-02T08:00:00Z engine_offline"}));
    }
    // A second tick records and fires nothing more.
    tick();
    EXPECT_EQ(runs_of(a.id).size(), 3u);
    ASSERT_TRUE(run(delete_automation(host, a.id)));
  }
}

// A catch-up after more than the look-back: its time reads the same however far into its second
// the tick comes, so a tick repeated after a crash (the state not yet saved) finds the run it
// already fired instead of firing it again.
TEST_F(AutomationRuns, ACatchUpPastTheLookBackIsTheSameEventWhenTheTickRepeats) {
  Automation a = saved(R"("triggers":[{"kind":"schedule","preset":"hourly","minute":0}],)"
                       R"("policy":{"catchUp":"latest","queueDepth":5})");
  const Instant away_since = at("2025-06-01T05:30:00Z");
  auto set_last_check = [&] {
    ASSERT_TRUE(host->change_defs([&](DefsFile& defs) -> std::expected<void, MethodError> {
      defs.state[a.id].lastCheck = away_since;
      return {};
    }));
  };
  auto catch_ups = [&] {
    std::vector<std::string> fired;
    for (const auto& r : runs_of(a.id)) {
      if (r.trigger.catchUp) fired.push_back(*r.trigger.eventId);
    }
    return fired;
  };
  set_last_check();
  clock->t = at("2025-06-10T08:30:00.250Z");
  tick();
  const auto fired = catch_ups();
  ASSERT_EQ(fired.size(), 1u);
  set_last_check();
  clock->t = at("2025-06-10T08:30:00.750Z");
  tick();
  EXPECT_EQ(catch_ups(), fired);
  EXPECT_EQ(fired.front(), "schedule:2025-06-10T08:00:00+00:00");
}

TEST_F(AutomationRuns, AFirstTickOnlySetsLastCheckAndAUsedUpOnceTurnsOff) {
  Automation a = saved(R"("triggers":[{"kind":"schedule","preset":"once",)"
                       R"("at":"2025-06-02T09:00:00Z"}])");
  ASSERT_TRUE(host->change_defs([&](DefsFile& defs) -> std::expected<void, MethodError> {
    defs.state[a.id].lastCheck.reset();
    return {};
  }));
  clock->t = at("2025-06-02T10:00:00Z");
  tick();
  EXPECT_TRUE(runs_of(a.id).empty());
  EXPECT_EQ(state_of(a.id).lastCheck, clock->t);
  ASSERT_TRUE(host->change_defs([&](DefsFile& defs) -> std::expected<void, MethodError> {
    defs.state[a.id].lastCheck = at("2025-06-02T08:59:00Z");
    return {};
  }));
  clock->t = at("2025-06-02T09:00:00Z") + std::chrono::seconds(schedule::spread_seconds(a.id));
  tick();
  auto runs = runs_of(a.id);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_FALSE(runs[0].trigger.catchUp);
  EXPECT_EQ(runs[0].status, Status::Running) << run_label(runs[0]);
  EXPECT_FALSE(host->find_automation(a.id)->enabled);
}

TEST_F(AutomationRuns, TheTickSupervisesLiveRuns) {
  Automation a = saved(R"("policy":{"timeoutMinutes":30,"queueDepth":5,"maxConcurrent":3})");
  auto never = run_now(a);
  clock->t += 11min;
  tick();
  EXPECT_EQ(load(never[0].id).status, Status::Failed);
  EXPECT_EQ(load(never[0].id).error, "The run never started");

  auto slow = run_now(a);
  const std::string chat = *slow[0].chatId;
  run(run_status_pass(host, rows_after(chat, proto::SessionStatus::Working)));
  clock->t += 30min;
  tick();
  EXPECT_TRUE(payload_of(slow[0].id).timingOut);
  EXPECT_EQ(hooks->interrupted, std::vector<std::string>{chat});
  clock->t += 1s;
  run(run_status_pass(
      host, rows_after(chat, proto::SessionStatus::Idle, proto::TurnOutcomeStatus::Interrupted)));
  EXPECT_EQ(load(slow[0].id).status, Status::TimedOut);
  EXPECT_EQ(load(slow[0].id).error, "Stopped after the time limit");
}

// A time limit holds when the store cannot keep the run's mark: its chat is interrupted all the
// same, once, and the run is settled as timed out when its interrupted turn ends, or when the
// stop's grace has passed without that.
TEST_F(AutomationRuns, ARunPastItsLimitIsInterruptedWhenItsMarkCannotBeSaved) {
  Automation a = saved(R"("policy":{"timeoutMinutes":30,"queueDepth":5,"maxConcurrent":3})");
  {
    auto db = util::sqlite::Database::open(store_paths(root / "profile").runs, false);
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        db->exec("CREATE TRIGGER keep_payload BEFORE UPDATE OF payload ON runs "
                 "BEGIN SELECT RAISE(ABORT, 'payload kept'); END"));
  }
  for (const bool turn_ends : {true, false}) {
    hooks->interrupted.clear();
    auto slow = run_now(a);
    ASSERT_EQ(slow.size(), 1u);
    const std::string chat = *slow[0].chatId;
    run(run_status_pass(host, rows_after(chat, proto::SessionStatus::Working)));
    clock->t += 30min;
    tick();
    EXPECT_FALSE(payload_of(slow[0].id).timingOut);
    EXPECT_EQ(hooks->interrupted, std::vector<std::string>{chat});
    tick();
    EXPECT_EQ(hooks->interrupted, std::vector<std::string>{chat}) << turn_ends;
    if (turn_ends) {
      clock->t += 1s;
      run(run_status_pass(host, rows_after(chat, proto::SessionStatus::Idle,
                                           proto::TurnOutcomeStatus::Interrupted)));
      EXPECT_EQ(load(slow[0].id).error, "Stopped after the time limit");
    } else {
      clock->t += 181s;
      tick();
    }
    EXPECT_EQ(load(slow[0].id).status, Status::TimedOut) << turn_ends;
  }
}

// A run that was running when the engine stopped is live again on its one chat after the
// restart, and is failed by the tick when its session never shows up.
TEST_F(AutomationRuns, ARestoredRunIsLiveOnItsChatAndFailedWhenItNeverShowsUp) {
  Automation a = saved();
  auto runs = run_now(a);
  const std::string chat = *runs.at(0).chatId;
  mark_automation_chat(chat, false);
  open();
  EXPECT_TRUE(is_automation_chat(chat));
  ASSERT_EQ(host->live_runs().size(), 1u);
  EXPECT_TRUE(host->live_runs()[0].restored);
  run(launch_run(host));
  EXPECT_EQ(hooks->started.size(), 1u);
  clock->t += 11min;
  tick();
  EXPECT_EQ(load(runs[0].id).error, "Rovedizi restarted during the run");
}

// A base ref from outside never becomes a git option.
// A preflight's items each become a run of their own, once per item version; a project that
// is not on this device consumes the event with one unread skipped run.
TEST_F(AutomationRuns, PreflightItemsBecomeOneRunEachOncePerVersion) {
  const fs::path items = root / "items.json";
  auto write_items = [&](std::string_view text) { std::ofstream(items) << text; };
  Automation a = saved(R"("preflight":{"kind":"script","command":"cat ')" + items.string() +
                       R"(' > \"$OUTPUT_FILE\""},"policy":{"maxRunsPerHour":100,"queueDepth":5})");
  auto event = [&](std::string id) {
    FiredEvent e = git_event(std::move(id));
    e.add_line("Commit", "abc");
    return e;
  };
  write_items(R"({"items":[{"id":"a","version":"1","vars":{"title":"Fix","count":3,"note":" "}},)"
              R"({"id":"b","version":1}]})");
  auto first = run(enqueue_event_runs(host, a, event("git:1")));
  ASSERT_TRUE(first) << to_string(first.error());
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ(first->at(0).trigger.label, "main updated · item a");
  EXPECT_EQ(first->at(1).trigger.label, "main updated · item b");
  EXPECT_EQ(first->at(0).trigger.eventId, "git:1");
  const RunPayload pa = payload_of(first->at(0).id);
  const auto& vars = pa.vars.as_object();
  EXPECT_EQ(vars.at("item.id"), "a");
  EXPECT_EQ(vars.at("item.version"), "1");
  EXPECT_EQ(vars.at("item.title"), "Fix");
  EXPECT_EQ(vars.at("item.count"), "3");
  EXPECT_EQ(util::json_compact(pa.event),
            R"([{"label":"Commit","text":"abc"},{"label":"Item a: title","text":"Fix"},)"
            R"({"label":"Item a: count","text":"3"}])");
  EXPECT_EQ(payload_of(first->at(1).id).vars.as_object().at("item.version"), "1");

  // A new event whose items were all seen gives no runs; a new version of one gives one.
  auto same = run(enqueue_event_runs(host, a, event("git:2")));
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->empty());
  write_items(R"({"items":[{"id":"a","version":"1"},{"id":"b","version":"2"}]})");
  auto newer = run(enqueue_event_runs(host, a, event("git:3")));
  ASSERT_TRUE(newer);
  ASSERT_EQ(newer->size(), 1u);
  EXPECT_EQ(newer->at(0).trigger.label, "main updated · item b");
  EXPECT_EQ(runs_of(a.id).size(), 3u);

  hooks->projects.erase("p1");
  auto missing = run(enqueue_event_runs(host, a, event("git:4")));
  ASSERT_TRUE(missing && missing->size() == 1u);
  const AutomationRun skipped = load(missing->at(0).id);
  EXPECT_EQ(skipped.status, Status::Skipped);
  EXPECT_EQ(skipped.skipReason->kind, SkipReason::Kind::MissingProject);
  EXPECT_FALSE(skipped.read);
  EXPECT_EQ(skipped.finishedAt, clock->t);
  hooks->projects["p1"] = ProjectInfo{"p1", "api", repo.string(), std::nullopt};
  auto again = run(enqueue_event_runs(host, a, event("git:4")));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST_F(AutomationRuns, ABaseRefThatLooksLikeAnOptionIsNoOption) {
  Automation a = saved();
  const fs::path marker = root / "written-by-git";
  FiredEvent e;
  e.trigger.kind = "git";
  e.trigger.eventId = "git:1";
  e.trigger.firedAt = clock->t;
  e.trigger.label = "main updated";
  e.baseRef = "--output=" + marker.string();
  e.fetch = "--upload-pack=touch " + marker.string();
  auto runs = run(enqueue_event_runs(host, a, e));
  ASSERT_TRUE(runs && runs->size() == 1u);
  run(launch_run(host));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(load(runs->at(0).id).status, Status::Failed);
  EXPECT_EQ(load(runs->at(0).id).error, "The run's base commit is not a commit");
}

// A git trigger's watcher reads the refs, keeps them in its state file and reports what moved;
// the intake fires one run per matching change, once, and never for a run's own branch.
TEST_F(AutomationRuns, GitTriggerFiresForMovedBranchesAndNewTagsOnceEach) {
  Automation a = saved(R"("triggers":[{"kind":"git","events":["branch_updated","tag_created"]}])");
  finish(triggers::setup_git_watchers(host));
  ASSERT_EQ(host->git_watchers().size(), 1u);
  const fs::path state =
      triggers::state_file_path(trigger_state_folder(root / "profile"), "git", repo.string());
  ASSERT_TRUE(pump_until([&] { return fs::exists(state); }));  // the first read only saves
  EXPECT_TRUE(host->take_git_reports().empty());
  // The state file and its folder are the user's alone.
  EXPECT_EQ(fs::status(state).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(state.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  const std::string git = "cd " + repo.string() + " && git -c user.email=a@b -c user.name=a ";
  ASSERT_EQ(sh(git + "commit -q --allow-empty -m two && " + git + "tag v1 && " + git +
               "checkout -q -b rovedizi/run-1 && " + git + "commit -q --allow-empty -m run && " +
               git + "checkout -q main"),
            0);
  std::map<std::string, triggers::RefChange> seen;
  std::vector<triggers::GitRefsReport> reports;
  ASSERT_TRUE(pump_until([&] {
    for (auto& report : host->take_git_reports()) {
      for (const auto& change : report.changes) seen[change.ref] = change;
      reports.push_back(std::move(report));
    }
    return seen.size() == 3;
  }));
  EXPECT_EQ(reports.front().repo, repo.string());
  for (const auto& report : reports) finish(triggers::intake_git_event(host, report));
  auto labels = [&] {
    std::vector<std::string> out;
    for (const auto& r : runs_of(a.id)) out.push_back(r.trigger.label);
    std::sort(out.begin(), out.end());  // fired at one instant: the store's order is the ids'
    return out;
  };
  const std::string main_label =
      "main updated (" + seen.at("refs/heads/main").sha.substr(0, 7) + ")";
  EXPECT_EQ(labels(), (std::vector<std::string>{main_label, "tag v1 created"}));
  for (const auto& report : reports) finish(triggers::intake_git_event(host, report));
  EXPECT_EQ(labels().size(), 2u);

  // A commit made while nobody watched is found from the state file by the next watcher.
  host->watchers().cancel();
  ASSERT_TRUE(pump_until([&] { return host->watchers().size() == 0; }));
  host->git_watchers().clear();
  ASSERT_EQ(sh(git + "commit -q --allow-empty -m three"), 0);
  finish(triggers::setup_git_watchers(host));
  std::vector<triggers::RefChange> later;
  ASSERT_TRUE(pump_until([&] {
    for (auto& report : host->take_git_reports())
      for (auto& change : report.changes) later.push_back(change);
    return !later.empty();
  }));
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].ref, "refs/heads/main");
  EXPECT_NE(later[0].sha, seen.at("refs/heads/main").sha);
  host->watchers().cancel();
  ASSERT_TRUE(pump_until([&] { return host->watchers().size() == 0; }));
}

TEST(RunDiff, ShortstatParts) {
  EXPECT_EQ(parse_shortstat(" 3 files changed, 10 insertions(+), 2 deletions(-)\n"),
            (DiffStat{3, 10, 2}));
  EXPECT_EQ(parse_shortstat(" 1 file changed, 1 deletion(-)"), (DiffStat{1, 0, 1}));
  EXPECT_EQ(parse_shortstat(""), (DiffStat{0, 0, 0}));
  // Counts that are no unsigned 32-bit number read as 0, the others stay.
  EXPECT_EQ(parse_shortstat(" 99999999999999999999 files changed, 4 insertions(+)"),
            (DiffStat{0, 4, 0}));
  EXPECT_EQ(parse_shortstat(" 4294967296 files changed, -2 deletions(-), x insertions(+)"),
            (DiffStat{0, 0, 0}));
}

}  // namespace
}  // namespace rovedizi::automations

/*
 * Checks build_view and to_value against inputs assembled by hand. The helpers send automation
 * JSON through the real reader and wrap each run in a shared immutable record, then summary_of
 * picks out the summary that a group of assertions needs. Activity slots run from oldest to
 * newest, so slot 29 is the local day of `in.now` and slot 0 lies 29 days earlier. Runs in
 * `in.recent` have to be listed newest first, because the expected last runs, chat owners and
 * inbox order follow from that order.
 */
#include "engine/automations/view.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include "util/json_read.h"
#include "util/json_write.h"
#include "util/time.h"

namespace rovedizi::automations {
namespace {

using Status = proto::AutomationRunStatus;
using Outcome = proto::AutomationOutcome;

// The parse result is dereferenced directly, so the text has to be valid RFC 3339.
Instant view_at(std::string_view text) {
  return *util::parse_rfc3339(text);
}

// `extra` is raw JSON spliced in behind the triggers array, so it has to start with a comma, as in
// `,"enabled":false`. The id and project are inserted without escaping.
Automation view_automation(std::string id, std::string extra = "", std::string project = "p1") {
  std::string text = R"({"id":")" + id + R"(","name":"n","projectId":")" + project +
                     R"(","action":{"harness":"codex"},)"
                     R"("triggers":[{"kind":"schedule","preset":"daily","time":"09:00"}])" +
                     extra + "}";
  auto parsed = util::json_parse(text);
  EXPECT_TRUE(parsed) << text;
  auto a = read_automation(*parsed);
  EXPECT_TRUE(a) << to_string(a.error());
  return *a;
}

// By default a run is unread and has neither outcome nor chat, so a failed run made this way
// belongs in the inbox.
RunPtr view_run(std::string id, std::string automation_id, Status status, std::string_view created,
                std::optional<Outcome> outcome = std::nullopt,
                std::optional<std::string> chat = std::nullopt, bool read = false) {
  AutomationRun r;
  r.id = std::move(id);
  r.automationId = std::move(automation_id);
  r.status = status;
  r.createdAt = view_at(created);
  r.outcome = outcome;
  r.chatId = std::move(chat);
  r.read = read;
  return std::make_shared<const AutomationRun>(std::move(r));
}

const AutomationSummary& summary_of(const AutomationsView& view, std::string_view id) {
  for (const auto& s : view.automations)
    if (s.automation.id == id) return s;
  // Recording the failure doesn't end the test, so a reference still has to be returned; the first
  // summary serves, which requires a view with at least one automation.
  ADD_FAILURE() << "no summary for " << id;
  return view.automations.front();
}

// One build over automations that each show one rule of the summaries, the inbox, the chats
// and the integrations.
TEST(AutomationsViewBuild, SummariesInboxChatsAndIntegrations) {
  // `local_zone` stays null here, and the expected slots are UTC days: 30 June is slot 29 and 1
  // June is slot 0.
  ViewInputs in;
  in.now = view_at("2025-06-30T12:00:00Z");
  in.defs.automations = {
      view_automation("aut_a", R"(,"tools":[{"kind":"custom","name":"t","command":"c",)"
                               R"("env":{"TOKEN":"typed","OTHER":"x"}},)"
                               R"({"kind":"custom","name":"u","command":"c","env":{"KEY":"k"}}])"),
      view_automation("aut_off", R"(,"enabled":false)"),
      view_automation("aut_paused"),
      view_automation("aut_skips"),
      view_automation("aut_old"),
      view_automation("aut_elsewhere", "", "p2"),
  };
  for (const auto& a : in.defs.automations) in.defs.state[a.id].lastCheck = in.now;
  // The pause is expressed through the state alone. The definition stays enabled with a daily
  // trigger, so the missing next run asserted below can come only from this entry.
  in.defs.state["aut_paused"].pausedError = "Paused after 5 failed runs";
  in.defs.state["aut_paused"].consecutiveFailures = 5;
  in.recent = {
      // Created after now: in no day, yet the newest run that is not skipped.
      view_run("r_future", "aut_paused", Status::Queued, "2025-07-01T08:00:00Z"),
      view_run("r_skip", "aut_a", Status::Skipped, "2025-06-30T11:00:00Z"),
      view_run("r_noaction", "aut_off", Status::Settled, "2025-06-30T10:30:00Z", Outcome::NoAction,
               "chat-1"),
      view_run("r_skip2", "aut_skips", Status::Skipped, "2025-06-30T10:00:00Z"),
      view_run("r_done", "aut_a", Status::Settled, "2025-06-29T10:00:00Z", Outcome::Done, "chat-1"),
      view_run("r_nooutcome", "aut_a", Status::Settled, "2025-06-29T09:00:00Z"),
      view_run("r_failed", "aut_a", Status::Failed, "2025-06-28T10:00:00Z", std::nullopt, "chat-2"),
      view_run("r_timedout_read", "aut_a", Status::TimedOut, "2025-06-28T09:00:00Z", std::nullopt,
               std::nullopt, true),
      view_run("r_running", "aut_a", Status::Running, "2025-06-27T10:00:00Z"),
      view_run("r_skip3", "aut_skips", Status::Skipped, "2025-06-27T09:00:00Z"),
      // 30 local days before today: counted in no day.
      view_run("r_month", "aut_a", Status::Settled, "2025-05-31T23:00:00Z", Outcome::Done),
  };
  // Secrets are nested by automation id, tool name and variable name, while `_integrations` sits
  // beside the automation ids. Tool `t` has a value for both of its variables; tool `u` has an
  // entry for its variable, but an empty one.
  in.secrets = *util::json_parse(R"({"aut_a":{"t":{"TOKEN":"s","OTHER":"o"},"u":{"KEY":""}},)"
                                 R"("_integrations":{"linear":{"access":"x"}}})")
                    ->if_object();
  // Answers for aut_old alone. The other automation without recent runs, aut_elsewhere, gets
  // nothing and must end up without a last run.
  in.newest_run = [](const std::string& id) -> std::optional<AutomationRun> {
    if (id != "aut_old") return std::nullopt;
    return *view_run("r_ancient", "aut_old", Status::Settled, "2025-01-01T00:00:00Z",
                     Outcome::Done);
  };
  in.project_name = [](const std::string& id) -> std::optional<std::string> {
    if (id == "p1") return "Project";
    return std::nullopt;
  };
  const AutomationsView view = build_view(in);

  const auto& a = summary_of(view, "aut_a");
  EXPECT_EQ(a.lastRun->id, "r_done");  // the newest run that is not skipped
  EXPECT_EQ(a.activity[29].skipped, 1u);
  EXPECT_EQ(a.activity[29].runs, 0u);
  // r_done and r_nooutcome both fall on 29 June, giving two runs but one finding.
  EXPECT_EQ(a.activity[28].runs, 2u);
  EXPECT_EQ(a.activity[28].findings, 1u);  // a settled run without outcome finds nothing
  EXPECT_EQ(a.activity[27].runs, 2u);
  // A timeout counts as a failure just like r_failed. Having been read keeps r_timedout_read out
  // of the inbox, not out of the day's counts.
  EXPECT_EQ(a.activity[27].failures, 2u);
  EXPECT_EQ(a.activity[26].runs, 1u);
  // r_month was created on 31 May, one day before slot 0, so a window one day too long or a
  // clamped index would show up here.
  EXPECT_EQ(a.activity[0].runs, 0u);
  EXPECT_EQ(a.running, 1u);
  EXPECT_TRUE(a.nextRunAt);
  EXPECT_EQ(a.projectName, "Project");
  ASSERT_EQ(a.automation.tools.size(), 2u);
  EXPECT_TRUE(a.automation.tools[0].ready);
  // The variable's name has to survive while its value is blanked; `at` throws if the key itself
  // was dropped.
  EXPECT_EQ(a.automation.tools[0].env.at("TOKEN"), "");
  EXPECT_EQ(a.automation.tools[0].env.at("OTHER"), "");
  EXPECT_FALSE(a.automation.tools[1].ready);  // its secret is stored empty

  EXPECT_FALSE(summary_of(view, "aut_off").nextRunAt);
  const auto& paused = summary_of(view, "aut_paused");
  EXPECT_FALSE(paused.nextRunAt);
  EXPECT_EQ(paused.error, "Paused after 5 failed runs");
  EXPECT_EQ(paused.consecutiveFailures, 5u);
  EXPECT_EQ(paused.lastRun->id, "r_future");
  EXPECT_EQ(paused.queued, 1u);
  // r_future is queued and is the last run, yet it belongs to 1 July. It must not be pushed into
  // today's slot.
  for (const auto& day : paused.activity) EXPECT_EQ(day.runs, 0u);

  const auto& skips = summary_of(view, "aut_skips");
  EXPECT_EQ(skips.lastRun->id, "r_skip2");  // all skipped: the newest of them
  EXPECT_EQ(skips.activity[29].skipped, 1u);
  EXPECT_EQ(skips.activity[26].skipped, 1u);

  const auto& old = summary_of(view, "aut_old");
  EXPECT_EQ(old.lastRun->id, "r_ancient");
  for (const auto& day : old.activity) EXPECT_EQ(day.runs + day.skipped, 0u);
  EXPECT_FALSE(summary_of(view, "aut_elsewhere").projectName);
  EXPECT_FALSE(summary_of(view, "aut_elsewhere").lastRun);

  std::vector<std::string> inbox;
  for (const auto& r : view.inbox) inbox.push_back(r.id);
  // Left out are skipped, queued and running runs, the settled run whose outcome is NoAction, and
  // the timed-out run already read. r_month stays although no activity day counts it, so the inbox
  // doesn't share the 30-day window.
  EXPECT_EQ(inbox, (std::vector<std::string>{"r_done", "r_nooutcome", "r_failed", "r_month"}));
  // The newest run's automation owns a chat two automations' runs used.
  EXPECT_EQ(view.chats, (std::vector<std::pair<std::string, std::string>>{{"chat-1", "aut_off"},
                                                                          {"chat-2", "aut_a"}}));
  // The integration appears by name only; its stored access value must not reach the view.
  EXPECT_EQ(view.integrations, (std::map<std::string, std::string>{{"linear", ""}}));

  const auto written = to_value(view).as_object();
  EXPECT_EQ(util::json_compact(written.at("integrations")), R"({"linear":""})");
  EXPECT_EQ(util::json_compact(written.at("signIn")), R"(["linear"])");
  // Summaries keep the order of the definitions, so index 5 is aut_elsewhere. A missing project
  // name is written as null, whereas a missing last run or error leaves its key out.
  const auto& elsewhere = written.at("automations").as_array()[5].as_object();
  EXPECT_TRUE(elsewhere.at("projectName").is_null());
  EXPECT_FALSE(elsewhere.contains("lastRun"));
  EXPECT_FALSE(elsewhere.contains("error"));
}

// With nothing connected the view has no integrations key, and the inbox stops at 100 runs.
// The activity's days are the local zone's, on either side of a change of its offset.
TEST(AutomationsViewBuild, ActivityDaysFollowTheLocalOffsetAcrossItsChange) {
  ViewInputs in;
  in.local_zone = date::locate_zone("Europe/Berlin");  // +1, then +2 from 2025-03-30T01:00Z
  in.now = view_at("2025-03-31T12:00:00Z");
  in.defs.automations = {view_automation("aut_a")};
  in.defs.state["aut_a"].lastCheck = in.now;
  // Each run lies near midnight or the change, so a single fixed offset misplaces one. With +1
  // throughout, r1 would land at 23:30 on 30 March; with +2 throughout, r4 would land at 00:30 on
  // 30 March.
  in.recent = {
      view_run("r1", "aut_a", Status::Settled, "2025-03-30T22:30:00Z"),  // 31 March, 00:30
      view_run("r2", "aut_a", Status::Settled, "2025-03-30T01:30:00Z"),  // 30 March, 03:30
      view_run("r3", "aut_a", Status::Settled, "2025-03-30T00:30:00Z"),  // 30 March, 01:30
      view_run("r4", "aut_a", Status::Settled, "2025-03-29T22:30:00Z"),  // 29 March, 23:30
      view_run("r5", "aut_a", Status::Settled, "2025-03-05T23:30:00Z"),  // 6 March, 00:30
  };
  const AutomationsView view = build_view(in);
  const auto& activity = summary_of(view, "aut_a").activity;
  EXPECT_EQ(activity[29].runs, 1u);
  // 30 March has only 23 hours, and r2 and r3 lie on opposite sides of its change.
  EXPECT_EQ(activity[28].runs, 2u);
  EXPECT_EQ(activity[27].runs, 1u);
  // Slot 29 is 31 March, so slot 4 is 6 March. Grouping r5 by its UTC date would put it in slot 3
  // instead.
  EXPECT_EQ(activity[4].runs, 1u);
  EXPECT_EQ(activity[3].runs, 0u);
}

TEST(AutomationsViewBuild, NoIntegrationsAndAnInboxOfAtMost100) {
  ViewInputs in;
  in.now = view_at("2025-06-30T12:00:00Z");
  in.defs.automations = {view_automation("aut_a")};
  // All runs share one creation time, so the order of the input alone decides that r0 to r99 are
  // kept. The automation has no state entry either, which build_view has to accept.
  for (int i = 0; i < 150; ++i)
    in.recent.push_back(
        view_run("r" + std::to_string(i), "aut_a", Status::Failed, "2025-06-30T11:00:00Z"));
  const AutomationsView view = build_view(in);
  ASSERT_EQ(view.inbox.size(), 100u);
  EXPECT_EQ(view.inbox.front().id, "r0");
  EXPECT_EQ(view.inbox.back().id, "r99");
  // The limit applies to the inbox alone; the day still counts all 150 failures.
  EXPECT_EQ(view.automations[0].activity[29].failures, 150u);
  const auto written = to_value(view).as_object();
  EXPECT_FALSE(written.contains("integrations"));
  EXPECT_EQ(util::json_compact(written.at("signIn")), R"(["linear"])");
}

}  // namespace
}  // namespace rovedizi::automations

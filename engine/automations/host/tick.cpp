#include "engine/automations/host/tick.h"

#include <spdlog/spdlog.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>

#include "engine/automations/host/git_trigger.h"
#include "engine/automations/host/linear.h"
#include "engine/automations/host/pr_trigger.h"
#include "engine/automations/host/runs.h"
#include "engine/automations/json_in.h"
#include "engine/automations/schedule.h"
#include "util/blocking.h"
#include "util/wake_set.h"

namespace rovedizi::automations {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = proto::SkipReason::Kind;

namespace {

constexpr auto kLookBack = std::chrono::seconds(604'800);
constexpr int kStepsPerTrigger = 10'000;
constexpr std::size_t kKeptPerTrigger = 60;
constexpr std::size_t kRecordedMisses = 50;
constexpr auto kLateness = 120s;
constexpr auto kStartLimit = 600s;
constexpr auto kStopGrace = 180s;
constexpr auto kMaxWait = 60s;
constexpr auto kMinWait = 50ms;
constexpr std::string_view kRestartedDuringRun = "Rovedizi restarted during the run";

RunTrigger schedule_trigger(Instant scheduled, Instant fired, bool catch_up, std::string label) {
  RunTrigger t;
  t.kind = "schedule";
  t.scheduledFor = scheduled;
  t.eventId = "schedule:" + json_in::offset_instant_text(scheduled);
  t.firedAt = fired;
  t.catchUp = catch_up;
  t.label = label.empty() ? "Schedule" : std::move(label);
  return t;
}

// What one automation's schedule pass changes in its state, saved once for the whole tick.
struct StateChange {
  std::optional<Instant> last_check;
  bool drop_override = false;
  bool turn_off = false;
};

struct Occurrence {
  Instant at;
  std::string label;
};

// What the schedule pass of one automation decided: the skip records, the run to fire (on time
// or as a catch-up) and its state change.
struct SchedulePlan {
  StateChange change;
  std::vector<AutomationRun> skips;
  std::optional<Occurrence> fire;
  bool catch_up = false;
};

// The schedule pass of one automation, without writing anything; none when nothing is due.
std::optional<SchedulePlan> plan_schedule(const AutomationHost& host, const Automation& automation,
                                          const AutomationState& state, Instant now) {
  SchedulePlan plan;
  if (!state.lastCheck) {
    plan.change = StateChange{now, false, false};
    return plan;
  }
  const auto spread = std::chrono::seconds(schedule::spread_seconds(automation.id));
  const Instant due = now - spread;
  if (due <= *state.lastCheck) return std::nullopt;
  // The look-back's edge falls on a whole second: the occurrences found from it then read the
  // same whenever in its second a tick comes, so a tick repeated before its state was saved finds
  // the events it already recorded.
  const Instant start = std::max(
      *state.lastCheck, Instant(std::chrono::floor<std::chrono::seconds>(now - kLookBack)));

  std::vector<Occurrence> list;
  bool once_used_up = false;
  for (const auto& trigger : automation.triggers) {
    const auto* s = std::get_if<ScheduleTrigger>(&trigger);
    if (!s) continue;
    auto parsed = schedule::parse_schedule(*s);
    if (!parsed) continue;
    std::deque<Instant> kept;
    Instant cursor = start;
    for (int step = 0; step < kStepsPerTrigger; ++step) {
      auto next = schedule::next_after(*parsed, cursor);
      if (!next || *next > due) break;
      if (kept.size() == kKeptPerTrigger) kept.pop_front();
      kept.push_back(*next);
      cursor = *next;
    }
    const std::string label = schedule::schedule_label(*s);
    for (auto at : kept) list.push_back({at, label});
    if (s->preset == SchedulePreset::Once && !schedule::next_after(*parsed, due))
      once_used_up = true;
  }
  plan.change.last_check = due;
  if (state.nextRunOverride && *state.nextRunOverride <= due) {
    list.push_back({*state.nextRunOverride, "the time a run picked"});
    plan.change.drop_override = true;
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const Occurrence& a, const Occurrence& b) { return a.at < b.at; });
  list.erase(std::unique(list.begin(), list.end(),
                         [](const Occurrence& a, const Occurrence& b) { return a.at == b.at; }),
             list.end());
  if (list.empty()) return plan;

  std::optional<Instant> offline;
  if (*state.lastCheck < host.created_at()) offline = host.created_at();
  auto classify = [&](Instant at) {
    return offline && at + spread < *offline ? Kind::EngineOffline : Kind::Missed;
  };
  auto skip = [&](const Occurrence& occurrence) {
    AutomationRun run =
        new_run(automation.id, schedule_trigger(occurrence.at, now, false, occurrence.label),
                proto::AutomationRunStatus::Skipped, now);
    run.skipReason = proto::SkipReason{classify(occurrence.at), {}};
    run.read = true;
    run.finishedAt = now;
    plan.skips.push_back(std::move(run));
  };
  const std::size_t first =
      list.size() - 1 > kRecordedMisses ? list.size() - 1 - kRecordedMisses : 0;
  for (std::size_t i = first; i + 1 < list.size(); ++i) {
    if (list[i].at >= now - kLookBack) skip(list[i]);
  }
  const Occurrence last = list.back();
  if (now - (last.at + spread) <= kLateness) {
    plan.fire = last;
  } else if (automation.policy.catchUp == CatchUp::Latest && last.at >= now - kLookBack) {
    plan.fire = last;
    plan.catch_up = true;
  } else {
    skip(last);
  }
  if (plan.fire) plan.change.turn_off = once_used_up;
  return plan;
}

// Fires the planned run of one automation (after the tick's skip records are written).
asio::awaitable<void> fire_planned(AutomationHostPtr host, Automation automation, SchedulePlan plan,
                                   Instant now) {
  if (plan.catch_up) {
    auto zone = schedule::trigger_time_zone(automation.triggers);
    host->hooks().notify(
        automation.name,
        "Running the missed " + schedule::format_in_zone(plan.fire->at, zone, "%H:%M") + " run",
        std::nullopt);
  }
  FiredEvent event;
  event.trigger = schedule_trigger(plan.fire->at, now, plan.catch_up, plan.fire->label);
  // The tick rebuilds the view once after all its firings.
  auto op = enqueue_event_runs(host, automation, std::move(event), Publish::ByCaller);
  auto fired = co_await std::move(op);
  if (!fired)
    spdlog::warn("scheduled run failed to fire automation={} error={}", automation.id,
                 to_string(fired.error()));
}

// Settles a run as its chat's turn ended.
asio::awaitable<void> settle_as_turn(AutomationHostPtr host, const StoredRun& stored,
                                     EndedTurn ended) {
  Status status = Status::Failed;
  std::optional<std::string> error;
  switch (ended) {
    case EndedTurn::Completed:
      status = Status::Settled;
      break;
    case EndedTurn::Interrupted:
      status = stored.payload.timingOut ? Status::TimedOut : Status::Cancelled;
      break;
    case EndedTurn::Errored:
      error = "The agent's run failed";
      break;
    case EndedTurn::CutOffByRestart:
      error = std::string(kRestartedDuringRun);
      break;
  }
  auto settle = finish_run(host, stored.run.id, status, std::move(error));
  co_await std::move(settle);
}

EndedTurn ended_as(proto::TurnOutcomeStatus status) {
  using TS = proto::TurnOutcomeStatus;
  if (status == TS::Completed) return EndedTurn::Completed;
  if (status == TS::Interrupted) return EndedTurn::Interrupted;
  return EndedTurn::Errored;
}

asio::awaitable<void> supervise(AutomationHostPtr host, Instant now) {
  for (const auto& live : host->live_runs()) {
    auto load = [&] { return host->load_stored_run(live.run_id); };
    auto loaded = co_await util::run_blocking(load);
    if (!loaded || !*loaded) {
      release_run_chat(*host, live.chat_id);
      continue;
    }
    StoredRun stored = std::move(**loaded);
    stored.payload.timingOut = stored.payload.timingOut || live.timing_out;
    const auto status = stored.run.status;
    if (status != Status::Running && status != Status::AwaitingInput) {
      release_run_chat(*host, live.chat_id);
      continue;
    }
    auto automation = host->find_automation(stored.run.automationId);
    if (!automation) {
      auto op = finish_run(host, stored.run.id, Status::Cancelled, "The automation was deleted");
      co_await std::move(op);
      continue;
    }
    // A run whose chat was lost to a crash before it was saved never comes back: it is
    // settled at once rather than holding its automation's place for the start limit.
    bool chat_lost = false;
    if (live.restored && !live.seen_active) {
      auto info_of = [&] { return host->hooks().chat_info(live.chat_id); };
      chat_lost = !(co_await util::run_blocking(info_of)).has_value();
    }
    // A chat nobody opens would hold its stored prompt until the start limit; one without a
    // prompt never starts a turn at all.
    if (!chat_lost && live.restored && !live.seen_active && !live.resumed) {
      host->change_live_run(live.chat_id, [](LiveRun& current) { current.resumed = true; });
      auto resuming = host->hooks().resume_run_chat(live.chat_id);
      const bool holds_prompt = co_await std::move(resuming);
      chat_lost = !holds_prompt;
    }
    // A restored run whose turn ended before the restart, or was cut off by it and is not
    // taken up again, is settled from what its chat holds: no session row may ever tell.
    if (!chat_lost && live.restored && !live.seen_active) {
      auto asking =
          host->hooks().ended_turn(live.chat_id, stored.run.startedAt.value_or(live.started));
      if (auto ended = co_await std::move(asking)) {
        auto settling = settle_as_turn(host, stored, *ended);
        co_await std::move(settling);
        continue;
      }
    }
    if (chat_lost || (!live.seen_active && now - live.started > kStartLimit)) {
      std::string text = live.restored ? std::string(kRestartedDuringRun) : "The run never started";
      {
        auto settle = finish_run(host, stored.run.id, Status::Failed, std::move(text));
        co_await std::move(settle);
      }
      // What a lost run left on disk is removed when nothing in it is anyone's work.
      if (chat_lost) {
        auto removing = remove_untouched_worktree(host, *automation, stored.payload);
        co_await std::move(removing);
      }
      continue;
    }
    if (status != Status::Running) continue;
    const Instant deadline = stored.run.startedAt.value_or(live.started) +
                             std::chrono::minutes(automation->policy.timeoutMinutes);
    if (now < deadline) continue;
    if (!stored.payload.timingOut) {
      // Marked under the runs' lock on the run as stored now: one settled meanwhile keeps its
      // payload, and its chat is not interrupted. A mark the store could not keep still stops
      // the run at its limit.
      bool stop = false;
      {
        auto locking = host->admission().lock();
        auto guard = co_await std::move(locking);
        auto save = [&] {
          auto current = host->load_stored_run(stored.run.id);
          if (!current) return true;
          if (!*current) return false;
          StoredRun now_stored = std::move(**current);
          if (now_stored.run.status != Status::Running || now_stored.payload.timingOut)
            return false;
          now_stored.payload.timingOut = true;
          (void)host->update_payload(now_stored.run.id, now_stored.payload);
          return true;
        };
        stop = co_await util::run_blocking(save);
      }
      if (!stop) continue;
      host->change_live_run(live.chat_id, [&](LiveRun& current) {
        if (current.run_id == live.run_id) current.timing_out = true;
      });
      auto op = host->hooks().interrupt_run(live.chat_id);
      co_await std::move(op);
    } else if (now > deadline + kStopGrace) {
      {
        auto settle = finish_run(host, stored.run.id, Status::TimedOut, std::nullopt);
        co_await std::move(settle);
      }
    }
  }
}

}  // namespace

namespace schedule {

asio::awaitable<void> tick(AutomationHostPtr host, Instant now) {
  auto copy = [&] { return host->defs(); };
  const DefsFile defs = co_await util::run_blocking(copy);
  std::map<std::string, StateChange> changes;
  std::vector<std::pair<const Automation*, SchedulePlan>> fires;
  std::vector<AutomationRun> skips;
  for (const auto& automation : defs.automations) {
    if (!is_active(defs, automation)) continue;
    AutomationState state;
    if (auto s = defs.state.find(automation.id); s != defs.state.end()) state = s->second;
    auto plan = plan_schedule(*host, automation, state, now);
    if (!plan) continue;
    changes[automation.id] = plan->change;
    for (auto& run : plan->skips) skips.push_back(std::move(run));
    plan->skips.clear();
    if (plan->fire) fires.emplace_back(&automation, std::move(*plan));
  }
  // The pass's skip records in one transaction, then its firings; the event ids keep a pass
  // evaluated again after a crash from recording or running anything twice.
  if (!skips.empty()) {
    auto record = [&] { return host->record_event_runs(skips); };
    auto recorded = co_await util::run_blocking(record);
    if (!recorded)
      spdlog::warn("recording a skipped automation run failed error={}",
                   to_string(recorded.error()));
  }
  for (auto& [automation, plan] : fires) {
    auto op = fire_planned(host, *automation, std::move(plan), now);
    co_await std::move(op);
  }
  // One save for the whole pass, after the firings: a crash before it evaluates the same times
  // again, and their recorded event ids keep them from running or being recorded twice.
  if (!changes.empty()) {
    auto save = [&] {
      (void)host->change_defs([&](DefsFile& file) -> std::expected<void, MethodError> {
        for (const auto& [id, change] : changes) {
          auto* automation = proto::find_automation(file.automations, id);
          if (!automation) continue;
          auto& state = file.state[id];
          if (change.last_check) state.lastCheck = change.last_check;
          if (change.drop_override) state.nextRunOverride.reset();
          if (change.turn_off) automation->enabled = false;
        }
        return {};
      });
    };
    co_await util::run_blocking(save);
  }
  auto batches = triggers::fire_due_pr_batches(host, now);
  co_await std::move(batches);
  auto supervising = supervise(host, now);
  co_await std::move(supervising);
  auto launching = launch_run(host);
  co_await std::move(launching);
  co_await host->rebuild_snapshot();
}

}  // namespace schedule

asio::awaitable<void> run_status_pass(AutomationHostPtr host, SessionRowsPtr rows) {
  if (!rows) co_return;
  for (const auto& live : host->live_runs()) {
    const registry::Session* row = nullptr;
    for (const auto& r : *rows) {
      if (r.chat_id == live.chat_id) row = &r;
    }
    if (!row) continue;
    const registry::Session session = *row;
    auto load = [&] { return host->load_stored_run(live.run_id); };
    auto loaded = co_await util::run_blocking(load);
    if (!loaded || !*loaded) {
      release_run_chat(*host, live.chat_id);
      continue;
    }
    StoredRun stored = std::move(**loaded);
    stored.payload.timingOut = stored.payload.timingOut || live.timing_out;
    const Instant ref = stored.run.startedAt.value_or(live.started);
    using SS = proto::SessionStatus;
    const bool active = session.status == SS::Working || session.status == SS::AwaitingInput;
    if (active) host->change_live_run(live.chat_id, [](LiveRun& l) { l.seen_active = true; });
    const auto& outcome = session.last_turn_outcome;
    if (outcome && outcome->finished_at >= ref - 1s) {
      if (!active) {
        auto settling = settle_as_turn(host, stored, ended_as(outcome->status));
        co_await std::move(settling);
        continue;
      }
    } else if (!active && session.last_completed_turn &&
               stored.payload.baselineTurn != session.last_completed_turn && live.seen_active) {
      {
        auto settle = finish_run(host, stored.run.id, Status::Settled, std::nullopt);
        co_await std::move(settle);
      }
      continue;
    }
    Status next = stored.run.status;
    if (session.status == SS::Working) next = Status::Running;
    if (session.status == SS::AwaitingInput) next = Status::AwaitingInput;
    if (session.status == SS::Errored && live.seen_active) {
      {
        auto settle = finish_run(host, stored.run.id, Status::Failed, "The agent's run failed");
        co_await std::move(settle);
      }
      continue;
    }
    if (next == stored.run.status) continue;
    // Written under the runs' lock onto the run as stored now: a settlement or a report may
    // have changed it since it was read, and a run no longer live stays as it is.
    bool written = false;
    {
      auto locking = host->admission().lock();
      auto guard = co_await std::move(locking);
      auto write = [&] {
        auto current = host->load_run(stored.run.id);
        if (!current || !*current) return false;
        AutomationRun run = std::move(**current);
        const bool live = run.status == Status::Queued || run.status == Status::Running ||
                          run.status == Status::AwaitingInput;
        if (!live || run.status == next) return false;
        run.status = next;
        return host->update_run(run).has_value();
      };
      written = co_await util::run_blocking(write);
    }
    if (!written) continue;
    if (next == Status::AwaitingInput) {
      if (auto automation = host->find_automation(stored.run.automationId))
        host->hooks().notify(automation->name, "Waiting on your input", live.chat_id);
    }
    co_await host->rebuild_snapshot();
  }
}

bool is_active(const DefsFile& defs, const Automation& a) {
  if (!a.enabled) return false;
  auto s = defs.state.find(a.id);
  return s == defs.state.end() || !s->second.pausedError;
}

asio::awaitable<void> host_task(AutomationHostPtr host, util::WatchReceiver<SessionRowsPtr> rows) {
  auto executor = co_await asio::this_coro::executor;
  bool rows_open = true;
  while (!host->stopping()) {
    auto reports = host->take_git_reports();
    for (auto& report : reports) {
      auto intake = triggers::intake_git_event(host, std::move(report));
      co_await std::move(intake);
    }
    auto pr_reports = host->take_pr_reports();
    for (auto& report : pr_reports) {
      auto intake = triggers::intake_pull_request_event(host, std::move(report));
      co_await std::move(intake);
    }
    auto linear_reports = host->take_linear_reports();
    for (auto& issues : linear_reports) {
      auto intake = linear::intake_linear_event(host, std::move(issues));
      co_await std::move(intake);
    }
    auto setting_up = triggers::setup_git_watchers(host);
    co_await std::move(setting_up);
    auto setting_up_prs = triggers::setup_pr_watchers(host);
    co_await std::move(setting_up_prs);
    auto setting_up_linear = linear::setup_linear_watcher(host);
    co_await std::move(setting_up_linear);
    const Instant now = host->now();
    auto ticking = schedule::tick(host, now);
    co_await std::move(ticking);
    Instant wake_at = now + kMaxWait;
    auto copy = [&] { return host->defs(); };
    const DefsFile defs = co_await util::run_blocking(copy);
    for (const auto& automation : defs.automations) {
      if (!is_active(defs, automation)) continue;
      AutomationState state;
      if (auto s = defs.state.find(automation.id); s != defs.state.end()) state = s->second;
      if (auto next = schedule::next_run_at(automation, state, now))
        wake_at = std::min(wake_at, *next);
    }
    for (const auto& [key, batch] : host->pending_pr_batches())
      wake_at = std::min(wake_at, batch.deadline);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake_at - now);
    wait = std::clamp<std::chrono::milliseconds>(wait, kMinWait, kMaxWait);
    // The next due time, a wake or a change of the session rows, whichever comes first.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    util::WakeSet wakes(executor);
    wakes.add(host->wake_notifier());
    if (rows_open) wakes.add(rows);
    for (;;) {
      if (host->take_wake()) break;
      if (auto open = rows_open ? rows.poll() : std::nullopt) {
        rows_open = *open;
        if (rows_open) {
          SessionRowsPtr current = rows.borrow();
          auto passing = run_status_pass(host, current);
          co_await std::move(passing);
        }
        break;
      }
      auto waiting = wakes.wait(deadline);
      if (!co_await std::move(waiting)) break;
    }
    (void)host->take_wake();
  }
}

}  // namespace rovedizi::automations

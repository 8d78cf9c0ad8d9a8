// From a firing to stored runs: de-duplication on the event ids, the project check, the
// preflight, one run per preflight item, and admission against the automation's limits and
// quiet hours.
#include <spdlog/spdlog.h>

#include <boost/json/object.hpp>

#include "engine/automations/host/preflight.h"
#include "engine/automations/host/runs.h"
#include "engine/automations/schedule.h"
#include "engine/automations/template.h"
#include "util/blocking.h"
#include "util/json_write.h"

namespace rovedizi::automations {

namespace json = boost::json;
using StoreFail = std::unexpected<StoreFault>;
using Kind = proto::SkipReason::Kind;

// Stores the run as finished at once, with an empty payload and already marked read. The skip is
// returned as a success, so callers tell it from an admitted run by its status; only a failed
// write is an error.
std::expected<AutomationRun, StoreFault> skip_run(AutomationHost& host, AutomationRun run,
                                                  proto::SkipReason reason, Instant now) {
  run.status = Status::Skipped;
  run.skipReason = std::move(reason);
  run.read = true;
  run.finishedAt = now;
  if (auto stored = host.insert_run(run, "{}"); !stored) return StoreFail(stored.error());
  return run;
}

// Applies the limits in order: hourly rate, quiet hours, then concurrency and queue. The callers
// hold the admission lock, so no other admission under that lock can change the counts between
// reading them and inserting the run. It uses the store directly, which is why they run it through
// `run_blocking`.
std::expected<AutomationRun, StoreFault> admit_run(AutomationHost& host,
                                                   const Automation& automation, AutomationRun run,
                                                   RunPayload payload, bool manual, Instant now) {
  const Policy& policy = automation.policy;
  auto recent = host.count_runs_since(automation.id, now - std::chrono::seconds(3600));
  if (!recent) return StoreFail(recent.error());
  // The limit counts runs of the last 3600 seconds and applies to manual runs too. With a limit of
  // 5, a fifth run passes at a count of 4 and a sixth is skipped at 5.
  if (*recent >= policy.maxRunsPerHour)
    return skip_run(host, std::move(run), {Kind::RateLimited, {}}, now);

  auto active = host.live_runs_of(automation.id);
  if (!active) return StoreFail(active.error());
  std::uint32_t running = 0;
  std::vector<AutomationRun> waiting;
  for (auto& other : *active) {
    // Queued runs count against the queue; a live run in any other status occupies a concurrency
    // slot.
    if (other.status == Status::Queued) {
      waiting.push_back(std::move(other));
    } else {
      ++running;
    }
  }

  bool deferred = false;
  // A manual run ignores quiet hours. A window that cannot be parsed defers nothing.
  if (policy.quietHours && !manual) {
    auto zone = schedule::trigger_time_zone(automation.triggers);
    auto window = schedule::parse_quiet_hours(*policy.quietHours, zone);
    if (window && schedule::in_quiet_hours(*window, now)) {
      payload.notBefore = schedule::quiet_hours_end(*window, now);
      // Only the newest deferred run waits for the end of the quiet hours.
      for (const auto& queued : waiting) {
        auto stored = host.load_stored_run(queued.id);
        // A queued run without `notBefore` waits for a free slot, not for the end of quiet hours,
        // so it is left alone. So is a run whose stored form cannot be loaded.
        if (!stored || !*stored || !(*stored)->payload.notBefore) continue;
        AutomationRun old = (*stored)->run;
        old.status = Status::Skipped;
        old.skipReason = proto::SkipReason{Kind::QuietHours, {}};
        old.read = true;
        old.finishedAt = now;
        if (auto written = host.update_run(old); !written) return StoreFail(written.error());
      }
      deferred = true;
    }
  }
  // A deferred run does not start now, so running and waiting runs do not hold it back.
  if (!deferred) {
    // With `maxConcurrent` 1 and `queueDepth` 0, a firing during a running run is skipped instead
    // of waiting.
    if (running >= policy.maxConcurrent && policy.queueDepth == 0)
      return skip_run(host, std::move(run), {Kind::PreviousRunning, {}}, now);
    // A new run is stored as queued even when it could start at once, so a depth of 0 still needs
    // one place. Without the minimum of 1, an empty queue would give 0 >= 0 and skip the run. With
    // a depth of 2, a third waiting run is refused.
    if (waiting.size() >= std::max<std::uint32_t>(policy.queueDepth, 1))
      return skip_run(host, std::move(run), {Kind::QueueFull, {}}, now);
  }
  run.status = Status::Queued;
  // The payload carries `notBefore` into the store. Nothing is started here; the callers wake the
  // host for queued runs.
  if (auto stored = host.insert_run(run, encode_payload(payload)); !stored)
    return StoreFail(stored.error());
  return run;
}

namespace {

// Each value is cut to one line here; the full text travels separately in the event lines.
json::value vars_value(const std::map<std::string, std::string>& vars) {
  json::object o;
  for (const auto& [name, value] : vars) o[name] = summarize_one_line(value);
  return o;
}

// A string comes out without quotes and anything else as compact JSON, so both `"42"` and `42`
// give the text 42.
std::string value_text(const json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : util::json_compact(v);
}

// Event ids of the firing: the extra ones, then the trigger's own.
std::vector<std::string> event_ids_of(const FiredEvent& event) {
  std::vector<std::string> ids = event.extra_event_ids;
  if (event.trigger.eventId) ids.push_back(*event.trigger.eventId);
  return ids;
}

// Holds what the firing itself knows. `seen` is filled in later from the preflight verdict and
// `notBefore` during admission.
RunPayload payload_of(const FiredEvent& event) {
  RunPayload payload;
  payload.baseRef = event.baseRef;
  payload.watchRef = event.watchRef;
  payload.fetch = event.fetch;
  payload.vars = vars_value(event.vars);
  payload.event = template_text::lines_to_json(event.lines);
  return payload;
}

using EnqueueResult = std::expected<std::vector<AutomationRun>, StoreFault>;

// A firing no preflight checks: its event ids and its run (admitted, or skipped for a missing
// project) go into the database in one transaction under the admission lock, so a crash or a
// failed write never leaves the events recorded without the run they fired.
boost::asio::awaitable<EnqueueResult> enqueue_unchecked(AutomationHostPtr host,
                                                        Automation automation, FiredEvent event,
                                                        AutomationRun run,
                                                        std::vector<std::string> ids, Instant now,
                                                        Publish publish) {
  auto lookup = [&] { return host->hooks().project_of(automation.projectId); };
  // The project is looked up before the lock is taken, so the lookup does not hold up other
  // admissions.
  auto project = co_await util::run_blocking(lookup);
  const RunPayload payload = payload_of(event);
  std::vector<AutomationRun> result;
  bool seen_before = false;
  {
    auto locking = host->admission().lock();
    auto guard = co_await std::move(locking);
    auto store = [&]() -> std::expected<void, StoreFault> {
      return host->in_runs_transaction([&]() -> std::expected<void, StoreFault> {
        if (!ids.empty()) {
          bool any = false;
          for (const auto& id : ids) {
            auto inserted = host->record_event(automation.id, id, run.id, now);
            if (!inserted) return StoreFail(inserted.error());
            // `record_event` is called for each id, even after a new one is found, so all of them
            // are known next time. One new id is enough to fire: a known "a" with a new "b" still
            // makes a run.
            any = any || *inserted;
          }
          if (!any) {
            // Leaving with success keeps this from being reported as a store fault; the flag tells
            // the code after the transaction that no run was made.
            seen_before = true;
            return {};
          }
        }
        // Tested after the event ids, so a repeated event does not add another skipped run for the
        // same missing project.
        if (!project) {
          run.status = Status::Skipped;
          run.skipReason = proto::SkipReason{Kind::MissingProject, {}};
          run.finishedAt = now;
          if (auto stored = host->insert_run(run, "{}"); !stored) return StoreFail(stored.error());
          result.push_back(run);
          return {};
        }
        auto admitted = admit_run(*host, automation, run, payload, event.manual, now);
        if (!admitted) return StoreFail(admitted.error());
        result.push_back(std::move(*admitted));
        return {};
      });
    };
    auto stored = co_await util::run_blocking(store);
    // Checked before waking anyone: on a failed transaction, `result` may hold a run that was not
    // stored.
    if (!stored) co_return StoreFail(stored.error());
    for (const auto& r : result) {
      if (r.status == Status::Queued) host->wake();
    }
  }
  // No run was stored, so the snapshot needs no rebuild.
  if (seen_before) co_return EnqueueResult{};
  if (publish == Publish::Now) co_await host->rebuild_snapshot();
  co_return result;
}

}  // namespace

boost::asio::awaitable<std::expected<std::vector<AutomationRun>, StoreFault>> enqueue_event_runs(
    AutomationHostPtr host, Automation automation, FiredEvent event, Publish publish) {
  using Result = EnqueueResult;
  // One time serves the whole firing, so the hourly window, the quiet hours and the finish times
  // agree with each other.
  const Instant now = host->now();
  AutomationRun run = new_run(automation.id, event.trigger, Status::Queued, now);
  auto ids = event_ids_of(event);
  // A manual firing skips the preflight even when the automation has one, and so takes the
  // single-transaction path.
  if (event.manual || !automation.preflight) {
    auto op = enqueue_unchecked(host, std::move(automation), std::move(event), std::move(run),
                                std::move(ids), now, publish);
    auto enqueued = co_await std::move(op);
    co_return enqueued;
  }
  if (!ids.empty()) {
    // The lock covers only the recording of the ids and is released at the end of this block, so a
    // slow preflight does not block other admissions.
    auto locking = host->admission().lock();
    auto guard = co_await std::move(locking);
    auto dedupe = [&]() -> std::expected<bool, StoreFault> {
      bool any = false;
      for (const auto& id : ids) {
        auto inserted = host->record_event(automation.id, id, run.id, now);
        if (!inserted) return StoreFail(inserted.error());
        any = any || *inserted;
      }
      return any;
    };
    auto fresh = co_await util::run_blocking(dedupe);
    if (!fresh) co_return StoreFail(fresh.error());
    // All ids were known already, so the firing ends with an empty list and no stored run.
    if (!*fresh) co_return Result{};
  }

  auto lookup = [&] { return host->hooks().project_of(automation.projectId); };
  auto project = co_await util::run_blocking(lookup);
  if (!project) {
    run.status = Status::Skipped;
    run.skipReason = proto::SkipReason{Kind::MissingProject, {}};
    run.finishedAt = now;
    auto store = [&] { return host->insert_run(run, "{}"); };
    auto stored = co_await util::run_blocking(store);
    if (!stored) co_return StoreFail(stored.error());
    if (publish == Publish::Now) co_await host->rebuild_snapshot();
    co_return Result{std::vector{run}};
  }

  RunPayload payload = payload_of(event);

  std::optional<preflight::Verdict> verdict;
  if (!event.manual && automation.preflight) {
    auto check = [&]() -> std::expected<preflight::Verdict, StoreFault> {
      auto folder = automation_folder(host->paths().folder, automation.id);
      if (!folder) return StoreFail(folder.error());
      preflight::Inputs in;
      in.project_folder = project->folder;
      in.github_repo = host->repo_of(*project);
      in.automation_folder = *folder;
      auto defs = host->defs();
      // An automation without a stored state leaves the preflight input at its default.
      if (auto s = defs.state.find(automation.id); s != defs.state.end()) in.state = s->second;
      in.watch_ref = payload.watchRef;
      json::object doc;
      doc["automationId"] = automation.id;
      // The trigger is taken from the run's own JSON form, so the preflight sees it as it is
      // written for runs.
      doc["trigger"] = to_value(run).as_object().at("trigger");
      doc["vars"] = payload.vars;
      doc["event"] = payload.event;
      in.event = std::move(doc);
      auto last = host->query_runs("automation_id = ?1 ORDER BY created_at DESC LIMIT ?2",
                                   {automation.id, std::int64_t{50}});
      // Earlier runs, at most the 50 newest, are extra input: if the query fails, the preflight
      // still runs without them.
      if (last) in.last_runs = std::move(*last);
      return preflight::run_preflight(*automation.preflight, in);
    };
    auto checked = co_await util::run_blocking(check);
    // A store fault ends the firing without a run, unlike an error verdict, which is recorded
    // below as a skipped run.
    if (!checked) co_return StoreFail(checked.error());
    verdict = std::move(*checked);
  }

  using VK = preflight::Verdict::Kind;
  if (verdict && (verdict->kind == VK::Skip || verdict->kind == VK::Error)) {
    run.status = Status::Skipped;
    run.skipReason = proto::SkipReason{
        verdict->kind == VK::Skip ? Kind::Preflight : Kind::PreflightError, verdict->reason()};
    run.read = true;
    run.finishedAt = now;
    // The real payload is kept here, unlike the "{}" of other skipped runs, so the record shows
    // what the preflight was given.
    auto store = [&] { return host->insert_run(run, encode_payload(payload)); };
    auto stored = co_await util::run_blocking(store);
    if (!stored) co_return StoreFail(stored.error());
    if (publish == Publish::Now) co_await host->rebuild_snapshot();
    co_return Result{std::vector{run}};
  }
  if (verdict && verdict->kind == VK::Run) payload.seen = verdict->seen;

  std::vector<AutomationRun> result;
  {
    auto locking = host->admission().lock();
    auto guard = co_await std::move(locking);
    auto admit = [&]() -> std::expected<void, StoreFault> {
      // Any verdict left here other than a list of items leads to a single run for the whole
      // firing.
      if (!verdict || verdict->kind != VK::Items) {
        auto admitted = admit_run(*host, automation, run, payload, event.manual, now);
        if (!admitted) return StoreFail(admitted.error());
        result.push_back(std::move(*admitted));
        return {};
      }
      // Taken back out of JSON so that each item can extend its own copy, without one item's
      // values reaching the next.
      const auto base_vars = template_text::vars_from_json(payload.vars);
      const auto base_lines = template_text::lines_from_json(payload.event);
      for (const auto& item_value : verdict->items) {
        const auto* item = item_value.if_object();
        if (!item) continue;
        // A missing member reads as empty text, and a number as its digits.
        auto field = [&](std::string_view key) {
          const auto* v = item->if_contains(key);
          return v ? value_text(*v) : std::string();
        };
        const std::string id = field("id");
        const std::string version = field("version");
        AutomationRun item_run = new_run(automation.id, event.trigger, Status::Queued, now);
        auto inserted =
            host->record_event(automation.id, "item:" + id + ":" + version, item_run.id, now);
        if (!inserted) return StoreFail(inserted.error());
        if (!*inserted) continue;
        item_run.trigger.label = event.trigger.label + " · item " + id;
        RunPayload item_payload = payload;
        auto vars = base_vars;
        auto lines = base_lines;
        vars["item.id"] = summarize_one_line(id);
        vars["item.version"] = summarize_one_line(version);
        if (const auto* extra = item->if_contains("vars"); extra && extra->is_object()) {
          for (const auto& member : extra->as_object()) {
            const std::string text = value_text(member.value());
            // Written after `item.id` and `item.version`, so an extra variable named "id" or
            // "version" replaces that value.
            vars["item." + std::string(member.key())] = summarize_one_line(text);
            FiredEvent scratch;
            // A temporary event is used so that `add_line` gives the full text the same form as
            // the firing's own lines.
            scratch.add_line("Item " + id + ": " + std::string(member.key()), text);
            for (auto& line : scratch.lines) lines.push_back(std::move(line));
          }
        }
        json::object vars_json;
        for (const auto& [name, value] : vars) vars_json[name] = value;
        item_payload.vars = std::move(vars_json);
        item_payload.event = template_text::lines_to_json(lines);
        auto admitted =
            admit_run(*host, automation, std::move(item_run), std::move(item_payload), false, now);
        if (!admitted) return StoreFail(admitted.error());
        result.push_back(std::move(*admitted));
      }
      return {};
    };
    auto admitted = co_await util::run_blocking(admit);
    // Waking comes before the error check because items are stored separately: if the third fails,
    // the first two may already be queued and must still be started.
    for (const auto& r : result) {
      if (r.status == Status::Queued) host->wake();
    }
    if (!admitted) co_return StoreFail(admitted.error());
  }
  // The block above has ended, so the admission lock is free again while the snapshot is rebuilt.
  if (publish == Publish::Now) co_await host->rebuild_snapshot();
  co_return result;
}

}  // namespace rovedizi::automations

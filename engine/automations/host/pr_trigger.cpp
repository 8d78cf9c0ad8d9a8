/*
 * Turns changes on GitHub pull requests into automation runs. A poller coroutine per repository
 * fetches, compares the result with its snapshot and posts a report to the host; the intake picks
 * the events that each automation's triggers ask for and collects them in the host's pending
 * batches; the firing step removes the batches that are due and enqueues their runs. Calls that
 * block (gh, files, the events table) go through run_blocking, while the host's maps of watchers
 * and pending batches are touched in the coroutines themselves. A poller posts its report before
 * it saves the new snapshot.
 */
#include "engine/automations/host/pr_trigger.h"

#include <algorithm>
#include <expected>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/automations/filters.h"
#include "engine/automations/host/git_trigger.h"
#include "engine/automations/host/pr_events.h"
#include "engine/automations/host/pr_query.h"
#include "engine/automations/host/runs.h"
#include "engine/automations/host/tick.h"
#include "util/ascii.h"
#include "util/atomic_file.h"
#include "util/blocking.h"
#include "util/private_files.h"
#include "util/read_file.h"
#include "util/utf8.h"

namespace rovedizi::automations::triggers {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kDefaultPrefix = "/rovedizi";
constexpr auto kDefaultCoalesce = 120s;

// The enumerator's value is the index into the table, so the labels must stay in the order of
// PrEvent, and a new kind needs its label at the same position.
std::string_view kind_label(PrEvent kind) {
  static constexpr std::string_view kLabels[] = {
      "opened",   "pushed",         "merged",    "labeled",   "review requested",
      "reviewed", "review comment", "CI failed", "CI passed", "command comment"};
  return kLabels[static_cast<int>(kind)];
}

// A trigger state file, owner-only, in an owner-only folder; the system's error on failure.
std::expected<void, std::error_code> save_state(const fs::path& file, const std::string& text) {
  std::error_code ec;
  util::create_private_dirs(file.parent_path(), ec);
  if (ec) return std::unexpected(ec);
  return util::write_file_atomic(file, text, 0600);
}

// None stands both for a file that cannot be read and for text read_snapshot refuses; the poller
// then has no previous copy and takes its next good fetch as the baseline.
std::optional<PrSnapshot> read_pr_state(const fs::path& file) {
  auto text = util::read_file(file);
  if (!text) return std::nullopt;
  return read_snapshot(*text);
}

}  // namespace

// The template argument brings the milliseconds and the cap in seconds to one type. From 24
// minutes the doubled 48 is cut to 30.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds backoff) {
  return std::min<std::chrono::milliseconds>(backoff * 2, kMaxBackoff);
}

// Zero, never negative, when the back-off does not exceed the interval: with an interval of 60
// minutes the cap of 30 leaves no pause.
std::chrono::milliseconds backoff_pause(std::chrono::milliseconds backoff,
                                        std::chrono::milliseconds interval) {
  return backoff > interval ? backoff - interval : 0ms;
}

// Pull requests absent from the fetch keep their old copy, so one that falls out of the recent
// lists is still known when it comes back. The map is ordered by number, so trimming from the
// front drops the lowest: 1 to 200 plus 500 makes 201 entries, and 1 goes.
PrSnapshot merge_snapshot(PrSnapshot old, const PrSnapshot& fetched) {
  for (const auto& [number, pr] : fetched) old.insert_or_assign(number, pr);
  while (old.size() > kSnapshotLimit) old.erase(old.begin());
  return old;
}

// A stored 0 is raised to 1, because a zero interval would make the poller loop without a wait.
std::chrono::minutes poll_interval(const PrTrigger& trigger) {
  if (!trigger.intervalMinutes) return 3min;
  return std::chrono::minutes(std::max<std::uint32_t>(*trigger.intervalMinutes, 1));
}

// Holds the host weakly, so a sleeping poller does not keep it alive. The other arguments are
// taken by value because the coroutine frame outlives the caller's variables.
asio::awaitable<void> poll_pull_requests(std::weak_ptr<AutomationHost> host, std::string repo,
                                         fs::path state_file, std::chrono::milliseconds interval) {
  auto executor = co_await asio::this_coro::executor;
  auto reading = [state_file] { return read_pr_state(state_file); };
  std::optional<PrSnapshot> snapshot = co_await util::run_blocking(reading);
  std::optional<std::string> viewer;
  auto backoff = interval;
  asio::steady_timer timer(executor);
  // The first tick is due at once, so a new poller does not wait a whole interval for its first
  // fetch.
  Clock::time_point next_tick = Clock::now();
  for (;;) {
    timer.expires_at(next_tick);
    co_await timer.async_wait(asio::use_awaitable);
    // A late tick is followed by the next one a full interval later.
    next_tick = Clock::now() + interval;
    // The login is asked for again on each tick until gh gives one, then kept for the life of this
    // poller. A tick without it still polls, and its report carries no viewer.
    if (!viewer) {
      auto looking = [] { return gh_viewer_login(); };
      viewer = co_await util::run_blocking(looking);
    }
    auto fetching = [repo] { return fetch_pull_requests(repo); };
    auto fetched = co_await util::run_blocking(fetching);
    // A failed poll leaves the snapshot and the file as they are, so the next good poll still
    // finds what changed in between.
    if (!fetched) {
      spdlog::debug("automations: PR poll failed repo={} error={}", repo,
                    to_string(fetched.error()));
      backoff = next_backoff(backoff);
      if (auto pause = backoff_pause(backoff, interval); pause > 0ms) {
        timer.expires_after(pause);
        co_await timer.async_wait(asio::use_awaitable);
      }
      continue;
    }
    backoff = interval;
    // Without a previous copy there is nothing to compare with: the fetch below becomes the
    // baseline and no report is posted.
    if (snapshot) {
      PrPollReport report{repo, {}, viewer};
      for (const auto& [number, pr] : *fetched) {
        if (auto entry = derive_pr_events(pr, *snapshot, viewer))
          report.pull_requests.push_back(std::move(*entry));
      }
      if (!report.pull_requests.empty()) {
        // The strong reference ends with this block, before the save and the next wait, so the
        // poller does not prolong the host's life there.
        auto held = host.lock();
        if (!held) co_return;
        held->post_pr_report(std::move(report));
      }
    }
    // Comes after the loop above, which needs the previous copies. Should the engine stop between
    // the post and the save, the older file makes the next start derive the same events again
    // under the same ids.
    snapshot = merge_snapshot(snapshot.value_or(PrSnapshot{}), *fetched);
    // The text is built here and copied into the job, so the pool thread never touches the
    // snapshot. A failed save is only logged: polling goes on from the copy in memory.
    auto saving = [state_file, text = snapshot_text(*snapshot)] {
      return save_state(state_file, text);
    };
    if (auto saved = co_await util::run_blocking(saving); !saved)
      spdlog::warn("automation trigger state not saved path={} error={}", state_file.string(),
                   saved.error().message());
  }
}

asio::awaitable<void> setup_pr_watchers(AutomationHostPtr host) {
  auto planning = [&] {
    std::map<std::string, std::chrono::minutes> desired;
    const DefsFile defs = host->defs();
    for (const auto& automation : defs.automations) {
      if (!is_active(defs, automation)) continue;
      // The outer optional tells whether the repository has been looked up yet, the inner one is
      // the answer. This keeps it to one lookup per automation, and none for an automation without
      // a pull-request trigger.
      std::optional<std::optional<std::string>> repo;
      for (const auto& trigger : automation.triggers) {
        const auto* pr = std::get_if<PrTrigger>(&trigger);
        if (pr == nullptr) continue;
        if (!repo) {
          auto project = host->hooks().project_of(automation.projectId);
          repo = project ? host->repo_of(*project) : std::nullopt;
        }
        // The triggers of one automation share its project, so without a repository the remaining
        // ones have nothing to watch either.
        if (!*repo) break;
        // When the repository is already in the map, emplace changes nothing and the shorter
        // interval wins: 3 minutes from one trigger and 1 from another give 1.
        auto [slot, added] = desired.emplace(**repo, poll_interval(*pr));
        if (!added) slot->second = std::min(slot->second, poll_interval(*pr));
      }
    }
    return desired;
  };
  auto desired = co_await util::run_blocking(planning);
  // The interval is all that can differ between two pollers of the same repository, so its minutes
  // as text identify the setup.
  auto fingerprint = [](std::chrono::minutes m) { return std::to_string(m.count()); };
  auto& watchers = host->pr_watchers();
  for (auto it = watchers.begin(); it != watchers.end();) {
    auto wanted = desired.find(it->first);
    if (wanted == desired.end() || fingerprint(wanted->second) != it->second.fingerprint) {
      host->watchers().cancel_task(it->second.task);
      it = watchers.erase(it);
    } else {
      ++it;
    }
  }
  const fs::path folder = trigger_state_folder(host->paths().folder);
  for (const auto& [repo, interval] : desired) {
    // What is left in the map after the loop above has the wanted interval; its task keeps running
    // with its snapshot and back-off. A replaced poller starts from the state file instead.
    if (watchers.contains(repo)) continue;
    auto task = poll_pull_requests(host, repo, state_file_path(folder, "pr", repo), interval);
    const auto id = host->watchers().spawn(std::move(task), "pull-request trigger watcher");
    if (id == 0) co_return;  // shutting down
    watchers[repo] = AutomationHost::GitWatcher{fingerprint(interval), id};
  }
}

std::vector<PullRequestEvent> unseen_pr_events(AutomationHost& host, const PrEntry& entry,
                                               const PrTrigger& trigger, const std::string& prefix,
                                               const std::string& automation_id) {
  // Only "equals" and "one_of" on the association switch on the check of the commenter below. With
  // "not_one_of", commands from people of any association pass.
  const bool association_filter =
      std::any_of(trigger.filters.begin(), trigger.filters.end(), [](const proto::Filter& f) {
        return f.field == "authorAssociation" && (f.op == "equals" || f.op == "one_of");
      });
  std::vector<PullRequestEvent> out;
  for (const auto& event : entry.events) {
    const int kind = static_cast<int>(event.kind);
    if (std::find(trigger.events.begin(), trigger.events.end(), kind) == trigger.events.end())
      continue;
    if ((event.kind == PrEvent::CiFailed || event.kind == PrEvent::CiPassed) &&
        !entry.pull_request.open)
      continue;
    if (event.kind == PrEvent::CommentCommand) {
      if (!event.body) continue;
      // Leading blanks are skipped, but case counts and the prefix need not end at a word: with
      // "/rovedizi", "/rovediziplease" passes and "/Rovedizi no" does not.
      if (!util::trim_start(*event.body).starts_with(prefix)) continue;
      if (association_filter) {
        // This is the association of the comment's writer, not of the pull request's author. An
        // event without one compares as empty text and is dropped.
        const std::string association = event.association.value_or("");
        if (!util::ascii_iequals(association, "OWNER") &&
            !util::ascii_iequals(association, "MEMBER") &&
            !util::ascii_iequals(association, "COLLABORATOR"))
          continue;
      }
    }
    // No answer from the lookup counts like a recorded id: the event is left out rather than risk
    // firing it twice.
    auto seen = host.has_event(automation_id, event.id);
    if (!seen || *seen) continue;
    out.push_back(event);
  }
  return out;
}

asio::awaitable<void> intake_pull_request_event(AutomationHostPtr host, PrPollReport report) {
  const Instant now = host->now();
  // Per automation: the report's entries with the new events one of its triggers takes.
  struct Taken {
    std::size_t index;
    std::vector<PullRequestEvent> events;
    std::chrono::seconds coalesce;
  };
  // Runs on the pool and may capture by reference, since this coroutine's frame stays alive while
  // it waits for the result. It only reads; the pending batches are changed after it returns.
  auto selecting = [&] {
    std::vector<std::pair<std::string, std::vector<Taken>>> out;
    const DefsFile defs = host->defs();
    for (const auto& automation : defs.automations) {
      if (!is_active(defs, automation)) continue;
      auto project = host->hooks().project_of(automation.projectId);
      if (!project) continue;
      auto repo = host->repo_of(*project);
      if (!repo || *repo != report.repo) continue;
      std::vector<Taken> taken;
      for (const auto& trigger : automation.triggers) {
        const auto* pr = std::get_if<PrTrigger>(&trigger);
        if (pr == nullptr) continue;
        const std::string prefix = pr->commandPrefix.value_or(std::string(kDefaultPrefix));
        const auto coalesce =
            pr->coalesceSeconds ? std::chrono::seconds(*pr->coalesceSeconds) : kDefaultCoalesce;
        for (std::size_t i = 0; i < report.pull_requests.size(); ++i) {
          const auto& entry = report.pull_requests[i];
          // Checked before the events table is read, so a pull request the filters refuse costs no
          // lookups.
          if (!filters::matches_all(pr->filters, filter_fields(entry.pull_request), report.viewer))
            continue;
          auto fresh = unseen_pr_events(*host, entry, *pr, prefix, automation.id);
          if (!fresh.empty()) taken.push_back(Taken{i, std::move(fresh), coalesce});
        }
      }
      if (!taken.empty()) out.emplace_back(automation.id, std::move(taken));
    }
    return out;
  };
  auto selected = co_await util::run_blocking(selecting);
  auto& pending = host->pending_pr_batches();
  for (auto& [automation_id, taken] : selected) {
    for (auto& [index, events, coalesce] : taken) {
      const auto& pr = report.pull_requests[index].pull_request;
      auto [slot, added] =
          pending.try_emplace(AutomationHost::PendingPrKey{automation_id, pr.number});
      auto& batch = slot->second;
      // The deadline is set once, by the first taken entry, and later events do not move it, so
      // steady activity cannot postpone a run for ever. With a coalescing time of 30 seconds, a
      // batch opened at t is due at t + 30.
      if (added) {
        batch.repo = report.repo;
        batch.deadline = now + coalesce;
      }
      // Replaced on every report, so the run sees the newest title, head and CI state even when
      // the batch was opened by an older copy.
      batch.pull_request = pr;
      for (auto& event : events) {
        // Two triggers of one automation can take the same event, and a repeated report brings it
        // again; the id keeps it in the batch once.
        const bool known = std::any_of(batch.events.begin(), batch.events.end(),
                                       [&](const PullRequestEvent& e) { return e.id == event.id; });
        if (!known) batch.events.push_back(std::move(event));
      }
    }
  }
  host->wake();
}

FiredEvent pr_fired_event(const AutomationHost::PendingPrBatch& batch, Instant now) {
  const PullRequest& pr = batch.pull_request;
  const std::string number = std::to_string(pr.number);
  FiredEvent event;
  event.vars["pr.number"] = number;
  event.vars["pr.title"] = pr.title;
  event.vars["pr.url"] = pr.url;
  event.vars["pr.base"] = pr.base;
  event.vars["pr.head"] = pr.head;
  event.vars["pr.author"] = pr.author;
  event.vars["pr.headSha"] = pr.headSha;
  event.vars["branch"] = pr.head;
  event.vars["repo"] = batch.repo;
  event.add_line("Pull request #" + number + " title", pr.title);
  event.add_line("Pull request description", pr.body);
  for (const auto& e : batch.events) {
    if (!e.body) continue;
    event.add_line(std::string(kind_label(e.kind)) + " by " + e.author.value_or("someone"),
                   *e.body);
  }
  if (pr.ci && !pr.ci->failing.empty()) {
    std::string names;
    for (const auto& name : pr.ci->failing) {
      if (!names.empty()) names += '\n';
      names += name;
    }
    event.add_line("Failing checks", names);
  }
  std::string label = "PR #" + number + ": ";
  std::optional<std::string> previous;
  bool first = true;
  for (const auto& e : batch.events) {
    // Drops a label equal to the one just before it, as when one comment gives both a command and
    // a comment event. Equal labels further apart are both kept.
    if (previous && *previous == e.label) continue;
    if (!first) label += ", ";
    label += e.label;
    previous = e.label;
    first = false;
  }
  event.trigger.kind = "pr";
  event.trigger.label = std::move(label);
  if (!batch.events.empty()) event.trigger.eventId = batch.events.back().id;
  event.trigger.firedAt = now;
  // Holds the ids of the whole batch, including the last one, which is also the trigger's eventId.
  for (const auto& e : batch.events) event.extra_event_ids.push_back(e.id);
  // GitHub's commit id reaches git only as an object id, never as an option or a revision.
  if (is_object_id(pr.headSha)) event.baseRef = pr.headSha;
  if (pr.open) event.fetch = "pull/" + number + "/head";
  return event;
}

asio::awaitable<void> fire_due_pr_batches(AutomationHostPtr host, Instant now) {
  std::vector<std::pair<std::string, AutomationHost::PendingPrBatch>> due;
  auto& pending = host->pending_pr_batches();
  // Due batches are moved out and erased before the first co_await, because the intake may change
  // the map while this coroutine is suspended. An event that arrives meanwhile opens a new batch
  // with its own deadline.
  for (auto it = pending.begin(); it != pending.end();) {
    if (it->second.deadline <= now) {
      due.emplace_back(it->first.first, std::move(it->second));
      it = pending.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [automation_id, batch] : due) {
    auto finding = [&] { return host->find_automation(automation_id); };
    auto automation = co_await util::run_blocking(finding);
    // The automation may have been deleted while its batch waited; the batch is then dropped.
    if (!automation) continue;
    auto firing = enqueue_event_runs(host, *automation, pr_fired_event(batch, now));
    auto fired = co_await std::move(firing);
    if (!fired)
      spdlog::warn("PR-triggered run failed to fire automation={} error={}", automation_id,
                   to_string(fired.error()));
  }
}

}  // namespace rovedizi::automations::triggers

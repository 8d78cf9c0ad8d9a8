// The launch pass: queued runs become running ones in their chats, within the automation's and
// the device's limits. A run is written as running with its chat before the chat is started, so
// a crash in between can never start it a second time: the tick fails such a run instead.
#include <spdlog/spdlog.h>

#include <map>

#include "engine/automations/host/launch_error.h"
#include "engine/automations/host/proc.h"
#include "engine/automations/host/runs.h"
#include "engine/automations/host/tick.h"
#include "engine/automations/run_chats.h"
#include "engine/automations/template.h"
#include "util/blocking.h"
#include "util/git_name.h"
#include "util/read_file.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace rovedizi::automations {

using namespace std::chrono_literals;
using LaunchFail = std::unexpected<LaunchError>;
using LaunchCase = LaunchError::Case;

// True says only that the name may be handed to git, not that it exists: a name starting with a
// dash or holding a NUL is refused, while one that git later fails to resolve passes. The empty
// name is refused here by its own test.
bool safe_git_ref(std::string_view ref) {
  return !ref.empty() && !util::git_name_fault(ref);
}

bool is_object_id(std::string_view text) {
  return util::is_git_object_id(text);
}

namespace {

// The run a one-time schedule fired: the scheduler turns such an automation off as it fires
// it, and its one run still starts.
bool once_firing(const Automation& a, const AutomationRun& run) {
  // A manual or event run is never a one-time firing, and a scheduled run without its planned
  // instant cannot be matched to a trigger.
  if (run.trigger.kind != "schedule" || !run.trigger.scheduledFor) return false;
  for (const auto& trigger : a.triggers) {
    const auto* s = std::get_if<ScheduleTrigger>(&trigger);
    // The instants must be equal: if a one-time trigger planned for 09:00 is moved to 10:00 while
    // its run is queued, that run no longer matches and loses its exemption from the active check.
    if (s && s->preset == SchedulePreset::Once && s->at == run.trigger.scheduledFor) return true;
  }
  return false;
}

// An automation with no stored state counts as not paused.
bool paused(const DefsFile& defs, const Automation& a) {
  auto s = defs.state.find(a.id);
  return s != defs.state.end() && s->second.pausedError;
}

// What the blocking preparation hands back to `start_one`. An empty `base_sha` means either that
// the run uses an existing chat or that the base did not resolve to a commit; the caller tells the
// two apart by the action's kind.
struct Prepared {
  std::string prompt;
  std::optional<std::string> base_sha;
};

// The prompt and, for a run that opens a chat of its own, the commit it starts from: a run
// that messages an existing chat works in that chat's checkout, so it fetches and resolves
// nothing. Blocking.
Prepared prepare(AutomationHost& host, const Automation& automation, const AutomationRun& run,
                 const RunPayload& payload, const ProjectInfo& project,
                 const std::optional<std::string>& base_ref, bool new_chat) {
  Prepared out;
  template_text::PromptInputs in;
  in.project_name = project.name;
  in.project_folder = project.folder;
  if (automation.memory) {
    // Memory is optional input: with no path or an unreadable file the prompt is built without it
    // and the run still starts.
    if (auto path = memory_path(host.paths().folder, automation.id)) {
      if (auto text = util::read_file(*path)) in.memory = std::move(*text);
    }
  }
  // Searches the 50 newest runs, newest first, for the latest summary. The run being launched is
  // normally among them, so it is skipped by id; a failed query just leaves the summary out.
  auto last = host.query_runs("automation_id = ?1 ORDER BY created_at DESC LIMIT ?2",
                              {automation.id, std::int64_t{50}});
  if (last) {
    for (const auto& r : *last) {
      if (r.id != run.id && r.summary) {
        in.last_summary = r.summary;
        break;
      }
    }
  }
  out.prompt = template_text::build_run_prompt(automation, run, payload, in);
  if (!new_chat) return out;
  // The fetch comes before the rev-parse so that the base can resolve to what it brought. Its
  // result is dropped on purpose: without a network the run can still start from the commits
  // already present. Only worktree runs have a `base_ref`, so a run in the project's own folder
  // fetches nothing.
  if (payload.fetch && base_ref && safe_git_ref(*payload.fetch)) {
    (void)proc::git("git", {"fetch", "--quiet", "origin", "--end-of-options", *payload.fetch},
                    project.folder, 120s);
  }
  const std::string ref = base_ref.value_or("HEAD");
  if (safe_git_ref(ref)) {
    // The `^{commit}` suffix makes git follow an annotated tag to its commit and fail on a tree or
    // blob, and `--end-of-options` keeps the name from being read as an option.
    auto sha = proc::git("git", {"rev-parse", "--verify", "--end-of-options", ref + "^{commit}"},
                         project.folder, 20s);
    if (sha) {
      std::string trimmed(util::trim(*sha));
      if (is_object_id(trimmed)) out.base_sha = std::move(trimmed);
    }
  }
  return out;
}

// Changes the record in memory and registers the live run, but stores nothing. The caller must
// write the run next, and must call `release_run_chat` if that write or the chat's start fails, or
// the chat stays marked as busy with this run.
void mark_run_started(AutomationHost& host, AutomationRun& run, const std::string& chat_id,
                      Instant now) {
  run.status = Status::Running;
  run.chatId = chat_id;
  run.startedAt = now;
  host.put_live_run(LiveRun{chat_id, run.id, now, false, false});
  mark_automation_chat(chat_id, true);
}

// Writes the folder of the run's own worktree into its payload before its chat exists.
boost::asio::awaitable<std::expected<void, RunChatError>> record_run_worktree(
    std::weak_ptr<AutomationHost> weak, std::string run_id, RunPayload payload,
    std::string folder) {
  auto host = weak.lock();
  if (!host) co_return std::unexpected(RunChatError::of(RunChatError::Case::Unavailable));
  // The payload is the copy taken at launch, with `baseSha` and `ownWorktree` already set, so
  // writing it back whole keeps them.
  payload.cwd = std::move(folder);
  auto save = [&] { return host->update_payload(run_id, payload); };
  auto saved = co_await util::run_blocking(save);
  if (!saved) co_return std::unexpected(RunChatError::failed(std::move(saved.error())));
  co_return std::expected<void, RunChatError>{};
}

// Starts one run; why, when it cannot start.
boost::asio::awaitable<std::expected<void, LaunchError>> start_one(AutomationHostPtr host,
                                                                   Automation automation,
                                                                   StoredRun stored, Instant now) {
  // These references point into the coroutine's own copy of the stored run, so they stay valid
  // across every wait below.
  AutomationRun& run = stored.run;
  RunPayload& payload = stored.payload;
  auto lookup = [&] { return host->hooks().project_of(automation.projectId); };
  auto project = co_await util::run_blocking(lookup);
  if (!project) co_return LaunchFail(LaunchError::of(LaunchCase::ProjectMissing));
  const Action& action = automation.action;
  const bool worktree = action.checkout == CheckoutMode::Worktree;
  const bool new_chat = action.kind == ActionKind::NewChat;
  std::optional<std::string> base_ref;
  // Set for worktree runs only, with HEAD when the payload names no base. The later dereferences
  // of `base_ref` rely on this.
  if (worktree) base_ref = payload.baseRef.value_or("HEAD");
  auto prep = [&] {
    return prepare(*host, automation, run, payload, *project, base_ref, new_chat);
  };
  Prepared prepared = co_await util::run_blocking(prep);
  // Without an explicit setting, a run in its own worktree is approved automatically and one in
  // the project's folder is not; the sandbox default further down follows the same split.
  const bool auto_approve = action.autoApprove.value_or(worktree);

  if (new_chat) {
    // A base that did not resolve is not yet a failure: a name that passes the ref check goes on
    // as the worktree's base as written. A base such as "-x" has neither a commit id nor a usable
    // name and stops here, before anything is marked or stored.
    if (worktree && !prepared.base_sha && !safe_git_ref(*base_ref))
      co_return LaunchFail(LaunchError::of(LaunchCase::BaseNotACommit));
    payload.baseSha = prepared.base_sha;
    payload.ownWorktree = worktree;
    const std::string chat_id = util::new_uuid();
    mark_run_started(*host, run, chat_id, now);
    // The record says running with its chat before the chat exists.
    auto write = [&] {
      (void)host->update_payload(run.id, payload);
      return host->update_run(run);
    };
    auto written = co_await util::run_blocking(write);
    // Nothing has been started yet, so undoing the live entry is enough; the caller writes the
    // failed status.
    if (!written) {
      release_run_chat(*host, chat_id);
      co_return LaunchFail(LaunchError::store(std::move(written.error())));
    }
    RunChatRequest request;
    request.chat_id = chat_id;
    request.project_id = project->id;
    request.project_folder = project->folder;
    request.title = std::string(util::first_chars(automation.name + ": " + run.trigger.label, 80));
    request.prompt = prepared.prompt;
    request.harness = action.harness;
    request.model = action.model;
    request.reasoning = action.reasoning;
    request.sandbox = action.sandbox.value_or(worktree ? "workspace-write" : "read-only");
    request.auto_approve = auto_approve;
    if (worktree) {
      // The resolved id is preferred over the name, so a branch that moves between the preparation
      // and the worktree's creation does not change what the run starts from.
      request.worktree_base = prepared.base_sha ? *prepared.base_sha : *base_ref;
      // Weak: the hooks may keep the request, and they live as long as the host.
      request.worktree_made = [weak = std::weak_ptr<AutomationHost>(host), run_id = run.id,
                               payload](std::string folder) {
        return record_run_worktree(weak, run_id, payload, std::move(folder));
      };
    }
    auto op = host->hooks().start_run_chat(std::move(request));
    auto started = co_await std::move(op);
    if (!started) {
      release_run_chat(*host, chat_id);
      co_return LaunchFail(LaunchError::of_chat(std::move(started.error())));
    }
    co_return std::expected<void, LaunchError>{};
  }

  const std::string chat_id = action.chat.value_or("");
  auto info_of = [&] { return host->hooks().chat_info(chat_id); };
  auto chat = co_await util::run_blocking(info_of);
  if (!chat || chat->archived) {
    const LaunchError gone = LaunchError::of(LaunchCase::ChatGone);
    // Besides failing this run, a missing or archived chat pauses the automation, since its later
    // runs would meet the same chat. The state is looked up again inside the change because the
    // automation may have been deleted meanwhile.
    auto pause = [&] {
      (void)host->change_defs([&](DefsFile& defs) -> std::expected<void, MethodError> {
        if (auto* state = stored_state(defs, automation.id)) state->pausedError = to_string(gone);
        return {};
      });
    };
    co_await util::run_blocking(pause);
    co_return LaunchFail(gone);
  }
  mark_run_started(*host, run, chat_id, now);
  auto write = [&] { return host->update_run(run); };
  auto written = co_await util::run_blocking(write);
  if (!written) {
    release_run_chat(*host, chat_id);
    co_return LaunchFail(LaunchError::store(std::move(written.error())));
  }
  auto op = host->hooks().send_to_chat(chat_id, prepared.prompt, auto_approve);
  auto sent = co_await std::move(op);
  if (!sent) {
    release_run_chat(*host, chat_id);
    co_return LaunchFail(LaunchError::of_chat(std::move(sent.error())));
  }
  // The turn is known only once the message is sent, so it takes a second write. The chat is
  // already working by then, so a failed write does not fail the run.
  payload.baselineTurn = *sent;
  auto save = [&] { (void)host->update_payload(run.id, payload); };
  co_await util::run_blocking(save);
  co_return std::expected<void, LaunchError>{};
}

}  // namespace

// The admission lock is held for the whole pass, including the starts, so two passes cannot count
// the same free slots or start the same queued run. `stopping` is checked after the lock because
// the wait for it may have been long.
boost::asio::awaitable<void> launch_run(AutomationHostPtr host) {
  auto locking = host->admission().lock();
  auto guard = co_await std::move(locking);
  if (host->stopping()) co_return;
  auto read = [&] { return host->live_runs_in_store(); };
  auto live = co_await util::run_blocking(read);
  if (!live) {
    spdlog::warn("automation launch: reading the runs failed error={}", to_string(live.error()));
    co_return;
  }
  auto copy_defs = [&] { return host->defs(); };
  const DefsFile defs = co_await util::run_blocking(copy_defs);
  // A stored limit of 0 is treated as 1, otherwise no queued run could ever start.
  const std::uint32_t global = std::max<std::uint32_t>(defs.settings.maxConcurrentRuns, 1);
  std::uint32_t total = 0;
  std::map<std::string, std::uint32_t> per;
  for (const auto& r : *live) {
    // Runs that are live but not queued already hold slots, both in the total and under their own
    // automation.
    if (r.status == Status::Queued) continue;
    ++total;
    ++per[r.automationId];
  }
  for (const auto& queued : *live) {
    if (queued.status != Status::Queued) continue;
    // The list was read before the earlier runs of this pass were started, which can take minutes
    // of git work. Reading the row again skips a run that was cancelled or changed in between.
    auto load = [&] { return host->load_stored_run(queued.id); };
    auto loaded = co_await util::run_blocking(load);
    if (!loaded || !*loaded || (*loaded)->run.status != Status::Queued) continue;
    StoredRun stored = std::move(**loaded);
    const Instant now = host->now();
    const auto* automation = proto::find_automation(defs.automations, stored.run.automationId);
    if (!automation) {
      stored.run.status = Status::Cancelled;
      stored.run.error = "The automation was deleted";
      stored.run.finishedAt = now;
      auto write = [&] { (void)host->update_run(stored.run); };
      co_await util::run_blocking(write);
      continue;
    }
    // A manual run starts even when its automation is off, and so does a one-time firing, unless
    // an error has paused the automation.
    const bool exempt = stored.run.trigger.kind == "manual" ||
                        (once_firing(*automation, stored.run) && !paused(defs, *automation));
    if (!is_active(defs, *automation) && !exempt) {
      stored.run.status = Status::Skipped;
      stored.run.skipReason = proto::SkipReason{proto::SkipReason::Kind::Disabled, {}};
      stored.run.read = true;
      stored.run.finishedAt = now;
      auto write = [&] { (void)host->update_run(stored.run); };
      co_await util::run_blocking(write);
      continue;
    }
    if (stored.payload.notBefore && now < *stored.payload.notBefore) continue;
    // A full automation only passes over its own run, so others behind it still get a chance,
    // while a full device ends the pass. With a device limit of 2 and one run going, the first
    // successful start makes the total 2 and the next eligible run breaks the loop. Passed-over
    // runs stay queued for a later pass.
    if (per[automation->id] >= automation->policy.maxConcurrent) continue;
    if (total >= global) break;
    // Copied before `stored` is moved into the start, as the record to fall back on if the reload
    // after a failure finds nothing.
    AutomationRun record = stored.run;
    auto starting = start_one(host, *automation, std::move(stored), now);
    auto started = co_await std::move(starting);
    if (started) {
      ++total;
      ++per[automation->id];
      continue;
    }
    // The failed start: the record as it was before the start, now failed.
    auto reload = [&] { return host->load_run(record.id); };
    auto current = co_await util::run_blocking(reload);
    if (current && *current) record = std::move(**current);
    record.status = Status::Failed;
    record.error = to_string(started.error());
    record.finishedAt = now;
    const Automation failing = *automation;
    auto fail = [&] {
      (void)host->update_run(record);
      record_failure(*host, failing, *record.error);
    };
    co_await util::run_blocking(fail);
  }
}

}  // namespace rovedizi::automations

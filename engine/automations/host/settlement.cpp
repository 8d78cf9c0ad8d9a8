// Settling a finished run: its final status and diff, failure counting and the pause after five
// failures in a row, the reported outcome's bookkeeping, archiving a run that found nothing to
// do with its worktree, the notices and the retention of old runs.
#include <spdlog/spdlog.h>

#include <charconv>
#include <filesystem>

#include "engine/automations/host/proc.h"
#include "engine/automations/host/runs.h"
#include "engine/automations/run_chats.h"
#include "util/blocking.h"
#include "util/same_path.h"
#include "util/utf8.h"

namespace rovedizi::automations {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = proto::AutomationOutcome;

namespace {

// record_failure tests `n >=` this value before it stores a pause, so a count already past five
// with no pause stored still gets one.
constexpr std::uint32_t kPauseAfter = 5;
constexpr std::int64_t kKeepRuns = 500;
// 7,776,000 seconds are 90 days of 86,400 seconds. finish_run subtracts this from the settling
// time to get the cutoff for apply_retention.
constexpr auto kRetention = std::chrono::seconds(7'776'000);

// Whole when at most `limit` bytes, else cut on a character boundary with "…".
std::string clip(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut steps back to the first byte
  // of one. With "aé" (61 C3 A9) and limit 2, text[2] is A9, end falls to 1 and the result is
  // "a…". Reading text[end] stays in range because the text is longer than the limit. The ellipsis
  // comes on top of the limit.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "…";
}

// Decides on the notice for a settled run from its reported outcome. Failure gives false here
// because record_failure sends the failure notices itself, by its own count.
bool notify_outcome(NotifyWhen when, Outcome outcome) {
  switch (when) {
    case NotifyWhen::Findings:
      // An Unknown outcome counts as a finding, so a run that settled without reporting one is
      // still announced.
      return outcome == Outcome::Done || outcome == Outcome::Blocked || outcome == Outcome::Unknown;
    case NotifyWhen::Always:
      return true;
    case NotifyWhen::Success:
      return outcome == Outcome::Done || outcome == Outcome::NoAction;
    case NotifyWhen::Failure:
    case NotifyWhen::Never:
      return false;
  }
  return false;
}

}  // namespace

// Undoes both registrations of a run's chat, the host's live-run entry and the automation mark.
// finish_run calls it before it checks the status, so a run that had already ended lets go of its
// chat too.
void release_run_chat(AutomationHost& host, const std::string& chat_id) {
  host.erase_live_run(chat_id);
  mark_automation_chat(chat_id, false);
}

// Splits the line at its commas and sorts each part by its keyword: " 3 files changed, 10
// insertions(+), 2 deletions(-)" gives 3, 10 and 2. Git leaves out a part that is zero, and that
// field then keeps its starting value.
DiffStat parse_shortstat(std::string_view output) {
  DiffStat stat;
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t comma = output.find(',', start);
    std::string_view part = util::trim(
        output.substr(start, comma == std::string_view::npos ? output.npos : comma - start));
    std::size_t space = part.find_first_of(" \t");
    std::string_view number = part.substr(0, space);
    // A count that is not a plain unsigned 32-bit decimal reads as 0.
    std::uint32_t value = 0;
    const char* end = number.data() + number.size();
    // from_chars stops at the first non-digit and still succeeds with what it read, so `at != end`
    // is needed to refuse "12x". A number above 4294967295 comes back as an error code.
    if (auto [at, ec] = std::from_chars(number.data(), end, value); ec != std::errc() || at != end)
      value = 0;
    if (part.find("file") != std::string_view::npos) {
      stat.files = value;
    } else if (part.find("insertion") != std::string_view::npos) {
      stat.insertions = value;
    } else if (part.find("deletion") != std::string_view::npos) {
      stat.deletions = value;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return stat;
}

// Compares the working tree with the base commit, so commits made since the base and uncommitted
// edits to tracked files both count. Gives nothing when the base is no object id or the diff
// fails. It waits for git, so finish_run calls it from a blocking task.
std::optional<DiffStat> measure_diff(const std::string& folder, const std::string& base) {
  if (!is_object_id(base)) return std::nullopt;
  // The closing "--" makes git read the base as a revision and not as a path.
  auto diff = proc::git("git", {"diff", "--shortstat", base, "--"}, folder, 30s);
  if (!diff) return std::nullopt;
  DiffStat stat = parse_shortstat(*diff);
  // git diff does not see untracked files, so each listed name adds one to the file count: 2
  // changed and 3 new files give 5. Their lines are not added to the insertions. If this listing
  // fails, the counts of the diff stand alone.
  auto untracked = proc::git("git", {"ls-files", "--others", "--exclude-standard"}, folder, 30s);
  if (untracked) {
    std::size_t start = 0;
    std::string_view text = *untracked;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      if (!util::trim(text.substr(start, end - start)).empty()) ++stat.files;
      start = end + 1;
    }
  }
  return stat;
}

void record_failure(AutomationHost& host, const Automation& automation, const std::string& error) {
  std::uint32_t n = 0;
  {
    // A first count, used for the notices if the change below finds no state for the automation.
    // The inner scope ends the life of what defs() returned before change_defs is called.
    auto defs = host.defs();
    auto s = defs.state.find(automation.id);
    n = (s == defs.state.end() ? 0 : s->second.consecutiveFailures) + 1;
  }
  (void)host.change_defs([&](DefsFile& defs) -> std::expected<void, MethodError> {
    auto* state = stored_state(defs, automation.id);
    if (!state) return {};
    state->consecutiveFailures += 1;
    // The stored count replaces the first one, so the notices and the pause go by the value that
    // is being written.
    n = state->consecutiveFailures;
    // A pause that is already set keeps its text while the count goes on rising.
    if (!state->pausedError && n >= kPauseAfter) {
      state->pausedError = "Paused after " + std::to_string(n) +
                           " failures in a row. Last error: " + clip(error, 300);
    }
    return {};
  });
  const NotifyWhen when = automation.delivery.notify;
  // Notices thin out as a streak grows: the first, third, ninth and twenty-seventh failures are
  // told, those between them and after them are not.
  const bool streak = n == 1 || n == 3 || n == 9 || n == 27;
  if (streak &&
      (when == NotifyWhen::Findings || when == NotifyWhen::Always || when == NotifyWhen::Failure)) {
    std::string body = n == 1 ? "Run failed: " + clip(error, 200)
                              : std::to_string(n) + " runs in a row failed: " + clip(error, 200);
    host.hooks().notify(automation.name, body, std::nullopt);
  }
  // The pause is announced under every notify setting, Never included, and at the fifth failure
  // alone.
  if (n == kPauseAfter) {
    host.hooks().notify(automation.name,
                        "Paused after 5 failed runs. Turn it on again once it's fixed.",
                        std::nullopt);
  }
}

// Names the project's folder when the run's own worktree holds nothing that removing it would
// lose. Whatever cannot be established, such as a failed git call or a missing base commit, counts
// as a change and keeps the worktree.
std::optional<std::string> untouched_worktree_repo(AutomationHost& host,
                                                   const Automation& automation,
                                                   const RunPayload& payload) {
  if (!payload.ownWorktree || !payload.cwd) return std::nullopt;
  auto project = host.hooks().project_of(automation.projectId);
  if (!project || project->folder.empty()) return std::nullopt;
  const std::string& worktree = *payload.cwd;
  // A chat that works in the project folder itself has no separate worktree to remove.
  if (util::same_resolved_path(project->folder, worktree)) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(worktree, ec)) return std::nullopt;
  auto status = proc::git("git", {"status", "--porcelain"}, worktree, 30s);
  bool changes = !status || !util::trim(*status).empty();
  bool commits = true;
  if (payload.baseSha && is_object_id(*payload.baseSha)) {
    // Counts the commits that HEAD has and the base lacks. Status alone would miss work that the
    // agent had already committed.
    auto count =
        proc::git("git", {"rev-list", "--count", *payload.baseSha + "..HEAD"}, worktree, 30s);
    commits = !count || util::trim(*count) != "0";
  } else {
    changes = true;
  }
  if (changes || commits) {
    spdlog::info("automation worktree kept: it has changes worktree={}", worktree);
    return std::nullopt;
  }
  return project->folder;
}

boost::asio::awaitable<void> remove_untouched_worktree(AutomationHostPtr host,
                                                       Automation automation, RunPayload payload) {
  auto look = [&] { return untouched_worktree_repo(*host, automation, payload); };
  std::optional<std::string> repo = co_await util::run_blocking(look);
  if (!repo) co_return;
  // A repo came back only after payload.cwd was found set, so it can be dereferenced here.
  auto op = host->hooks().remove_worktree(*repo, *payload.cwd);
  auto removed = co_await std::move(op);
  if (!removed) {
    spdlog::warn("removing an automation worktree failed worktree={} error={}", *payload.cwd,
                 to_string(removed.error()));
  }
}

// Applies a settled run's outcome to the failure count, the archive and the notice. `run` refers
// to finish_run's copy: the read and archived flags set here reach the store through the
// update_run that follows there.
boost::asio::awaitable<void> cleanup_worktree(AutomationHostPtr host, Automation automation,
                                              AutomationRun& run, RunPayload payload) {
  const Outcome outcome = run.outcome.value_or(Outcome::Unknown);
  // A run can settle normally and still report a failure, which then counts toward the pause like
  // a crash.
  if (outcome == Outcome::Failed) {
    const std::string text = run.summary.value_or("The agent reported a failure");
    auto fail = [&] { record_failure(*host, automation, text); };
    co_await util::run_blocking(fail);
  } else {
    auto reset = [&] {
      (void)host->change_defs([&](DefsFile& defs) -> std::expected<void, MethodError> {
        auto* state = stored_state(defs, automation.id);
        if (!state) return {};
        state->consecutiveFailures = 0;
        // The seen sha is stored only in this branch, so a reported failure leaves the earlier one
        // in place.
        if (payload.seen) state->seenShas[payload.seen->first] = payload.seen->second;
        return {};
      });
    };
    co_await util::run_blocking(reset);
  }
  // A missing diff counts as unchanged here; untouched_worktree_repo looks at the worktree again
  // before it is removed.
  const bool unchanged = !run.diffStat || run.diffStat->files == 0;
  if (outcome == Outcome::NoAction && unchanged && automation.delivery.autoArchiveNoAction) {
    run.read = true;
    run.archived = true;
    if (automation.action.kind == ActionKind::NewChat && run.chatId) {
      host->hooks().archive_run_chat(*run.chatId);
      auto removing = remove_untouched_worktree(host, automation, payload);
      co_await std::move(removing);
    }
  }
  if (notify_outcome(automation.delivery.notify, outcome)) {
    std::string body = run.summary && !run.summary->empty() ? *run.summary : run_label(run);
    host->hooks().notify(automation.name, clip(body, 240), run.chatId);
  }
}

boost::asio::awaitable<void> finish_run(AutomationHostPtr host, std::string run_id, Status status,
                                        std::optional<std::string> error) {
  const Instant now = host->now();
  {
    // The lock is held from loading the run to storing it, so a second finish_run for the same run
    // waits and then reads the status written by the first. It ends with this block, before the
    // snapshot is rebuilt.
    auto locking = host->admission().lock();
    auto guard = co_await std::move(locking);
    auto load = [&] { return host->load_stored_run(run_id); };
    auto loaded = co_await util::run_blocking(load);
    if (!loaded || !*loaded) co_return;
    StoredRun stored = std::move(**loaded);
    AutomationRun& run = stored.run;
    if (run.chatId) release_run_chat(*host, *run.chatId);
    const bool live = run.status == Status::Queued || run.status == Status::Running ||
                      run.status == Status::AwaitingInput;
    // A run that has already ended is left as it is, so its failure is not counted twice.
    if (!live) co_return;
    run.status = status;
    run.finishedAt = now;
    if (error) run.error = error;
    if (status == Status::TimedOut && !run.error) run.error = "Stopped after the time limit";
    auto automation = host->find_automation(run.automationId);
    if (!automation) {
      auto write = [&] { (void)host->update_run(run); };
      co_await util::run_blocking(write);
      co_return;
    }
    auto checkout = [&] {
      if (!run.chatId) return;
      auto chat = host->hooks().chat_info(*run.chatId);
      if (!chat) return;
      run.branch = chat->branch;
      if (!chat->folder) return;
      if (stored.payload.baseSha)
        run.diffStat = measure_diff(*chat->folder, *stored.payload.baseSha);
      // cleanup_worktree gets this payload, so the chat's present folder must be in it before that
      // call.
      stored.payload.cwd = chat->folder;
      (void)host->update_payload(run.id, stored.payload);
    };
    co_await util::run_blocking(checkout);
    // A status other than these three neither raises nor resets the failure count.
    if (status == Status::Settled) {
      if (!run.outcome) run.outcome = Outcome::Unknown;
      auto op = cleanup_worktree(host, *automation, run, stored.payload);
      co_await std::move(op);
    } else if (status == Status::Failed || status == Status::TimedOut) {
      const std::string text = run.error.value_or("The run failed");
      auto fail = [&] { record_failure(*host, *automation, text); };
      co_await util::run_blocking(fail);
      // Always hears of each failed run here, while record_failure speaks only at chosen counts.
      if (automation->delivery.notify == NotifyWhen::Always)
        host->hooks().notify(automation->name, run_label(run), run.chatId);
    }
    // Comes after the cleanup so that the outcome, diff and archive flags set on the way are
    // stored in one write.
    auto finish = [&] {
      (void)host->update_run(run);
      (void)host->apply_retention(run.automationId, now - kRetention, kKeepRuns);
    };
    co_await util::run_blocking(finish);
  }
  co_await host->rebuild_snapshot();
  host->wake();
}

}  // namespace rovedizi::automations

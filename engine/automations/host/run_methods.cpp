/*
 * Starts, cancels, reports on and reschedules runs, and lists the tool servers of a chat's active
 * run. Starting, cancelling and reporting go through to_the_end, so the work finishes as a host
 * task even when the caller stops waiting; the other two run in the caller's own coroutine.
 * Cancelling, reporting and rescheduling read and rewrite the stored run under the admission lock,
 * so that one does not overwrite another's change. Reads and writes of the run store made here
 * happen inside run_blocking, and the snapshot is rebuilt only once the lock is released.
 */
#include "engine/automations/host/run_methods.h"

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <memory>

#include "engine/automations/host/runs.h"
#include "engine/automations/prompt_files.h"
#include "engine/automations/run_chats.h"
#include "util/blocking.h"
#include "util/once_cell.h"
#include "util/utf8.h"

namespace rovedizi::automations {

namespace asio = boost::asio;
namespace json = boost::json;
using MethodFail = std::unexpected<MethodError>;
using MethodCase = MethodError::Case;

namespace {

// Ten minutes. The bound itself is too late: a run finished 599 s ago still takes a report, one
// finished 600 s ago does not.
constexpr auto kLateReport = std::chrono::seconds(600);
// 31 days of 86,400 s. A time exactly this far ahead is still accepted.
constexpr auto kRescheduleLimit = std::chrono::seconds(2'678'400);
// Counts bytes, not characters, and leaves out the three bytes of the ellipsis that clip_summary
// adds.
constexpr std::size_t kSummaryBytes = 2048;

// Runs `work` as a task of the host and waits for its result: cancelling the caller ends only
// the wait. Refused once the engine is stopping.
template <class T>
asio::awaitable<T> to_the_end(AutomationHost& host, asio::awaitable<T> work) {
  // Shared by the task and the waiter, so the cell outlives whichever of them ends first.
  auto cell = std::make_shared<util::OnceCell<T>>();
  // The cell and the job are parameters, not captures: a coroutine keeps its parameters in its own
  // frame, while captures would go with the lambda object, which the task may outlive.
  auto body = [](std::shared_ptr<util::OnceCell<T>> out,
                 asio::awaitable<T> job) -> asio::awaitable<void> {
    T value = co_await std::move(job);
    out->set(std::move(value));
  };
  // A zero from spawn means the task was not taken, so nothing would ever fill the cell and
  // waiting on it would not end. T has to be an expected with a MethodError for this return.
  if (host.tasks().spawn(body(cell, std::move(work)), "automation run method") == 0) {
    co_return T(std::unexpect, MethodError::refused(MethodError::Case::Stopping));
  }
  const T* value = co_await cell->wait();
  co_return *value;
}

// Cuts before a character, never inside one. If a three-byte character starts at byte 2047, byte
// 2048 is a continuation byte, so the end steps back to 2047 and the whole character is left out.
// Text of exactly 2048 bytes returns unchanged, so text[end] is within range below.
std::string clip_summary(std::string_view text) {
  if (text.size() <= kSummaryBytes) return std::string(text);
  std::size_t end = kSummaryBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "…";
}

// Newest first. A query that fails gives an empty list, so callers treat it like a chat without
// runs.
std::vector<AutomationRun> runs_of_chat(AutomationHost& host, const std::string& chat_id,
                                        std::int64_t limit) {
  auto runs = host.query_runs("chat_id = ?1 ORDER BY created_at DESC LIMIT ?2", {chat_id, limit});
  return runs ? std::move(*runs) : std::vector<AutomationRun>{};
}

asio::awaitable<std::expected<std::vector<AutomationRun>, MethodError>> run_now(
    AutomationHostPtr host, Automation automation, FiredEvent event) {
  auto op = enqueue_event_runs(host, automation, std::move(event));
  auto created = co_await std::move(op);
  if (!created) co_return MethodFail(MethodError::failed(std::move(created.error())));
  auto launching = launch_run(host);
  co_await std::move(launching);
  co_await host->rebuild_snapshot();
  // Launching may have changed the new runs, so the answer is read back from the store. A run that
  // can't be loaded is returned as it was created.
  auto reload = [&] {
    std::vector<AutomationRun> out;
    for (const auto& run : *created) {
      auto current = host->load_run(run.id);
      out.push_back(current && *current ? std::move(**current) : run);
    }
    return out;
  };
  co_return co_await util::run_blocking(reload);
}

asio::awaitable<std::expected<AutomationRun, MethodError>> cancel_now(AutomationHostPtr host,
                                                                      std::string run_id) {
  std::optional<AutomationRun> running;
  {
    // Decided on the record as it is under the lock: a run the launcher has just started is
    // interrupted and settled, never marked cancelled while its agent works.
    auto locking = host->admission().lock();
    auto guard = co_await std::move(locking);
    auto load = [&] { return host->load_run(run_id); };
    auto loaded = co_await util::run_blocking(load);
    if (!loaded) co_return MethodFail(MethodError::failed(loaded.error()));
    if (!*loaded) co_return MethodFail(MethodError::refused(MethodCase::RunNotFound));
    AutomationRun run = std::move(**loaded);
    // A queued run has no agent at work yet, so changing its record is enough.
    if (run.status == Status::Queued) {
      run.status = Status::Cancelled;
      run.finishedAt = host->now();
      auto write = [&] { return host->update_run(run); };
      auto written = co_await util::run_blocking(write);
      if (!written) co_return MethodFail(MethodError::failed(written.error()));
      // Released early, so that the rebuild does not hold up others who need the lock.
      guard.unlock();
      co_await host->rebuild_snapshot();
      co_return run;
    }
    // Any other status means there is nothing left to cancel.
    if (run.status != Status::Running && run.status != Status::AwaitingInput)
      co_return MethodFail(MethodError::refused(MethodCase::RunFinished));
    // Carried out of the block, whose end releases the lock: the interruption and finish_run below
    // happen without it.
    running = std::move(run);
  }
  // A run without a chat has nothing to interrupt but is still settled as cancelled.
  if (running->chatId) {
    auto op = host->hooks().interrupt_run(*running->chatId);
    co_await std::move(op);
  }
  auto settle = finish_run(host, running->id, Status::Cancelled, std::nullopt);
  co_await std::move(settle);
  // The caller gets the record as finish_run left it, or the one read earlier if it can't be
  // loaded.
  auto reload = [&] { return host->load_run(running->id); };
  auto current = co_await util::run_blocking(reload);
  if (current && *current) co_return std::move(**current);
  co_return *running;
}

asio::awaitable<std::expected<AutomationRun, MethodError>> report_now(
    AutomationHostPtr host, std::string chat_id, proto::AutomationOutcome status,
    std::string summary) {
  const Instant now = host->now();
  // An active run comes first. Otherwise the chat's latest run is taken if it finished recently
  // enough, for an agent that reports just after its run has ended.
  auto find = [&]() -> std::optional<AutomationRun> {
    if (auto active = active_run_of_chat(*host, chat_id)) return active;
    auto latest = runs_of_chat(*host, chat_id, 1);
    if (latest.empty() || !latest.front().finishedAt) return std::nullopt;
    if (now - *latest.front().finishedAt >= kLateReport) return std::nullopt;
    return latest.front();
  };
  auto found = co_await util::run_blocking(find);
  if (!found) co_return MethodFail(MethodError::refused(MethodCase::ReportOutsideRun));
  {
    auto locking = host->admission().lock();
    auto guard = co_await std::move(locking);
    // Loaded again by id, because the run was found without the lock and may have changed since.
    // The stored form also brings the payload that cleanup_worktree takes.
    auto load = [&] { return host->load_stored_run(found->id); };
    auto loaded = co_await util::run_blocking(load);
    if (!loaded) co_return MethodFail(MethodError::failed(loaded.error()));
    if (!*loaded) co_return MethodFail(MethodError::refused(MethodCase::RunNotFound));
    StoredRun stored = std::move(**loaded);
    AutomationRun& run = stored.run;
    run.outcome = status;
    std::string_view trimmed = util::trim(summary);
    // A blank summary clears an earlier one instead of storing an empty string.
    if (trimmed.empty()) {
      run.summary.reset();
    } else {
      run.summary = clip_summary(trimmed);
    }
    // Captures the run by reference, so calling it again further down writes the run as it is by
    // then.
    auto write = [&] { return host->update_run(run); };
    auto written = co_await util::run_blocking(write);
    if (!written) co_return MethodFail(MethodError::failed(written.error()));
    // Only for a run that has already settled; the worktree of one still at work is left alone
    // here. The second write stores what the cleanup changed on the run.
    if (run.status == Status::Settled) {
      if (auto automation = host->find_automation(run.automationId)) {
        auto op = cleanup_worktree(host, *automation, run, stored.payload);
        co_await std::move(op);
        auto again = co_await util::run_blocking(write);
        if (!again) co_return MethodFail(MethodError::failed(again.error()));
      }
    }
    // A copy, since the stored run ends with this block.
    found = run;
  }
  co_await host->rebuild_snapshot();
  co_return *found;
}

}  // namespace

// Looks at the chat's five newest runs and takes the first that is running or awaiting input. A
// queued run does not count.
std::optional<AutomationRun> active_run_of_chat(AutomationHost& host, const std::string& chat_id) {
  for (auto& run : runs_of_chat(host, chat_id, 5)) {
    if (run.status == Status::Running || run.status == Status::AwaitingInput) return run;
  }
  return std::nullopt;
}

RunAnswer<std::vector<AutomationRun>> run_automation(AutomationHostPtr host, std::string id,
                                                     std::optional<std::string> text,
                                                     std::optional<std::string> source) {
  // An unknown id is refused before any task is started.
  auto automation = host->find_automation(id);
  if (!automation) co_return MethodFail(MethodError::refused(MethodCase::AutomationNotFound));
  FiredEvent event = FiredEvent::make_manual(source.value_or("Run now"), host->now());
  if (text) event.add_line("Text sent with the run", *text);
  auto work = run_now(host, std::move(*automation), std::move(event));
  auto done = to_the_end(*host, std::move(work));
  co_return co_await std::move(done);
}

RunAnswer<AutomationRun> cancel_automation_run(AutomationHostPtr host, std::string run_id) {
  auto work = cancel_now(host, std::move(run_id));
  auto done = to_the_end(*host, std::move(work));
  co_return co_await std::move(done);
}

RunAnswer<AutomationRun> report_automation_result(AutomationHostPtr host, std::string chat_id,
                                                  proto::AutomationOutcome status,
                                                  std::string summary) {
  // Unknown is no result an agent may report, and it is refused before a task is started.
  if (status == proto::AutomationOutcome::Unknown)
    co_return MethodFail(MethodError::refused(MethodCase::OutcomeUnknown));
  auto work = report_now(host, std::move(chat_id), status, std::move(summary));
  auto done = to_the_end(*host, std::move(work));
  co_return co_await std::move(done);
}

RunAnswer<AutomationRun> reschedule_automation(AutomationHostPtr host, std::string chat_id,
                                               Instant at) {
  const Instant now = host->now();
  // Blocking, so it runs on the pool as one piece. Its references stay valid because this
  // coroutine waits for it before going on.
  auto change = [&]() -> std::expected<AutomationRun, MethodError> {
    auto run = active_run_of_chat(*host, chat_id);
    if (!run) return MethodFail(MethodError::refused(MethodCase::RescheduleOutsideRun));
    auto automation = host->find_automation(run->automationId);
    if (!automation) return MethodFail(MethodError::refused(MethodCase::AutomationNotFound));
    if (!automation->allowSelfReschedule)
      return MethodFail(MethodError::refused(MethodCase::RescheduleNotAllowed));
    // The time must lie after now and at most 31 days ahead; now itself is refused.
    if (at <= now || at > now + kRescheduleLimit)
      return MethodFail(MethodError::refused(MethodCase::RescheduleOutOfRange));
    auto saved = host->change_defs([&](DefsFile& defs) -> std::expected<void, MethodError> {
      // Looked up again inside the change, as the automation may have been removed since it was
      // found above.
      auto* state = stored_state(defs, automation->id);
      if (!state) return MethodFail(MethodError::refused(MethodCase::AutomationNotFound));
      state->nextRunOverride = at;
      return {};
    });
    if (!saved) return MethodFail(saved.error());
    // The note goes on the run as it is stored now: it may have moved on while the file was
    // written.
    auto current = host->load_run(run->id);
    if (!current) return MethodFail(MethodError::failed(current.error()));
    if (!*current) return MethodFail(MethodError::refused(MethodCase::RunNotFound));
    AutomationRun noted = std::move(**current);
    noted.notes.push_back("Moved the next run to " + reschedule_note_time(at));
    if (auto written = host->update_run(noted); !written)
      return MethodFail(MethodError::failed(written.error()));
    return noted;
  };
  // Under the runs' lock, as settlements and reports write runs.
  std::expected<AutomationRun, MethodError> changed;
  {
    auto locking = host->admission().lock();
    auto guard = co_await std::move(locking);
    changed = co_await util::run_blocking(change);
  }
  // A refused or failed change leaves the snapshot alone and does not wake the host.
  if (changed) {
    co_await host->rebuild_snapshot();
    host->wake();
  }
  co_return changed;
}

RunAnswer<json::value> get_automation_run_tools(AutomationHostPtr host, std::string chat_id) {
  auto build = [&]() -> std::expected<json::value, MethodError> {
    std::optional<AutomationRun> run;
    // A chat whose id is not an automation's is refused without a query, with the same error as
    // one whose run is no longer active.
    if (is_automation_chat(chat_id)) run = active_run_of_chat(*host, chat_id);
    if (!run) return MethodFail(MethodError::refused(MethodCase::ChatIsNoRunningRun));
    json::array servers;
    // If the automation is gone while its run is active, the answer is an empty server list, not
    // an error.
    if (auto automation = host->find_automation(run->automationId)) {
      const ToolSecrets secrets = tool_secrets_of(host->secrets(), automation->id);
      for (const auto& tool : automation->tools) {
        // A copy, so that secrets laid over it do not reach the automation's own settings. A
        // secret replaces a plain value under the same key.
        std::map<std::string, std::string> env = tool.env;
        if (auto stored = secrets.find(tool.name); stored != secrets.end()) {
          for (const auto& [key, value] : stored->second) env[key] = value;
        }
        json::object server;
        server["name"] = tool.name;
        server["command"] = tool.command;
        json::array args;
        for (const auto& arg : tool.args) args.emplace_back(arg);
        server["args"] = std::move(args);
        json::object env_value;
        for (const auto& [key, value] : env) {
          // Empty values are left out after the merge, so a key kept as an empty placeholder
          // appears only when a secret fills it, and an empty secret removes the key.
          if (!value.empty()) env_value[key] = value;
        }
        server["env"] = std::move(env_value);
        servers.push_back(std::move(server));
      }
    }
    json::object out;
    out["servers"] = std::move(servers);
    return json::value(std::move(out));
  };
  co_return co_await util::run_blocking(build);
}

}  // namespace rovedizi::automations

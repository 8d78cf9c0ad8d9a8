// The run-side operations of the automation host: payloads, event de-duplication, the counts
// admission needs, retention, and the scheduler's shared tables.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <iterator>

#include <boost/asio/awaitable.hpp>

#include "engine/automations/host/host.h"
#include "engine/automations/host/run_sql.h"

namespace rovedizi::automations {

namespace sqlite = util::sqlite;

// Three outcomes: a StoreFault when the query or a decode fails, an empty optional when no row has
// this id, and the run otherwise. Without `with_payload` the payload column is not selected, so
// the returned payload is a default one and says nothing about what is stored.
std::expected<std::optional<StoredRun>, StoreFault> AutomationHost::read_run(std::string_view id,
                                                                             bool with_payload) {
  std::lock_guard lock(runs_mutex_);
  auto stmt = runs_.prepare_kept(with_payload ? "SELECT record, payload FROM runs WHERE id = ?1"
                                              : "SELECT record FROM runs WHERE id = ?1");
  if (!stmt) return std::unexpected(StoreFault::runs(stmt.error()));
  (void)stmt->bind_text(1, id);
  auto row = stmt->step();
  if (!row) return std::unexpected(StoreFault::runs(row.error()));
  if (!*row) return std::nullopt;
  // Each column is checked before it is decoded, so a wrong column type comes back as a fault of
  // the runs store, apart from the unreadable-record faults below.
  if (auto fault = run_sql::not_text(*stmt, 0, "record"))
    return std::unexpected(StoreFault::runs(*fault));
  if (with_payload) {
    if (auto fault = run_sql::not_text(*stmt, 1, "payload"))
      return std::unexpected(StoreFault::runs(*fault));
  }
  auto run = decode_run(stmt->column_text(0));
  if (!run) return std::unexpected(StoreFault::unreadable_run(std::move(run.error())));
  StoredRun stored{std::move(*run), {}};
  if (with_payload) {
    auto payload = decode_payload(stmt->column_text(1));
    if (!payload)
      return std::unexpected(StoreFault::unreadable_payload(std::move(payload.error())));
    stored.payload = std::move(*payload);
  }
  return std::optional(std::move(stored));
}

std::expected<std::optional<StoredRun>, StoreFault> AutomationHost::load_stored_run(
    std::string_view id) {
  return read_run(id, true);
}

// Replaces the whole payload, so the caller passes the complete one. An id without a row changes
// nothing and still returns success.
std::expected<void, StoreFault> AutomationHost::update_payload(std::string_view run_id,
                                                               const RunPayload& payload) {
  std::lock_guard lock(runs_mutex_);
  auto stmt = runs_.prepare("UPDATE runs SET payload = ?2 WHERE id = ?1");
  if (!stmt) return std::unexpected(StoreFault::runs(stmt.error()));
  (void)stmt->bind_text(1, run_id);
  (void)stmt->bind_text(2, encode_payload(payload));
  if (auto done = stmt->run(); !done) return std::unexpected(StoreFault::runs(done.error()));
  return {};
}

std::expected<std::vector<AutomationRun>, StoreFault> AutomationHost::runs_with_status(
    std::initializer_list<proto::AutomationRunStatus> statuses) {
  // One query per status, merged oldest first at the records' full precision (the column keeps
  // milliseconds); equal instants keep the order of the statuses.
  std::vector<AutomationRun> runs;
  for (const auto status : statuses) {
    auto some = query_runs("status = ?1 ORDER BY created_at ASC",
                           {std::string(proto::run_status_word(status))});
    // One failed query fails the whole call, so a caller never takes a partial list for the full
    // one.
    if (!some) return some;
    std::move(some->begin(), some->end(), std::back_inserter(runs));
  }
  std::stable_sort(runs.begin(), runs.end(), [](const AutomationRun& a, const AutomationRun& b) {
    return a.createdAt < b.createdAt;
  });
  return runs;
}

// These are the same three statuses that apply_retention spares by name in its SQL; a new live
// status has to be added in both places.
std::expected<std::vector<AutomationRun>, StoreFault> AutomationHost::live_runs_in_store() {
  using S = proto::AutomationRunStatus;
  return runs_with_status({S::Queued, S::Running, S::AwaitingInput});
}

// Filters the full list in memory, which keeps its oldest-first order.
std::expected<std::vector<AutomationRun>, StoreFault> AutomationHost::live_runs_of(
    std::string_view automation_id) {
  auto runs = live_runs_in_store();
  if (!runs) return runs;
  std::erase_if(*runs, [&](const AutomationRun& r) { return r.automationId != automation_id; });
  return runs;
}

// For callers that do not hold runs_mutex_. Code already holding it uses record_event_locked, or
// record_event_with when it also has a prepared statement to reuse.
std::expected<bool, StoreFault> AutomationHost::record_event(std::string_view automation_id,
                                                             std::string_view event_id,
                                                             std::string_view run_id, Instant at) {
  std::lock_guard lock(runs_mutex_);
  return record_event_locked(automation_id, event_id, run_id, at);
}

std::expected<bool, StoreFault> AutomationHost::record_event_locked(std::string_view automation_id,
                                                                    std::string_view event_id,
                                                                    std::string_view run_id,
                                                                    Instant at) {
  auto stmt = runs_.prepare(run_sql::kRecordEvent);
  if (!stmt) return std::unexpected(StoreFault::runs(stmt.error()));
  return record_event_with(*stmt, automation_id, event_id, run_id, at);
}

// True when the event is new and now recorded, false when it was known before. The caller holds
// runs_mutex_ and passes the kRecordEvent statement, so a batch can prepare it once.
std::expected<bool, StoreFault> AutomationHost::record_event_with(sqlite::Statement& stmt,
                                                                  std::string_view automation_id,
                                                                  std::string_view event_id,
                                                                  std::string_view run_id,
                                                                  Instant at) {
  // A scheduled time recorded before its id took the "+00:00" form is the same event.
  if (event_id.starts_with("schedule:") && event_id.ends_with("+00:00")) {
    // The suffix is six characters long: "schedule:2025-06-02T09:00:00+00:00" is looked up as
    // "schedule:2025-06-02T09:00:00Z".
    std::string earlier(event_id.substr(0, event_id.size() - 6));
    earlier += 'Z';
    auto seen = runs_.prepare_kept(run_sql::kEventSeen);
    if (!seen) return std::unexpected(StoreFault::runs(seen.error()));
    (void)seen->bind_text(1, automation_id);
    (void)seen->bind_text(2, earlier);
    auto row = seen->step();
    if (!row) return std::unexpected(StoreFault::runs(row.error()));
    if (*row) return false;
  }
  // record_event_runs passes the same statement again for every run, and SQLite takes new bindings
  // only after a reset.
  stmt.reset();
  (void)stmt.bind_text(1, automation_id);
  (void)stmt.bind_text(2, event_id);
  (void)stmt.bind_text(3, run_id);
  (void)stmt.bind_int64(4, unix_ms(at));
  if (auto done = stmt.run(); !done) return std::unexpected(StoreFault::runs(done.error()));
  // The change count belongs to the latest write on the connection, so it is read before anything
  // else runs and under the same lock. Zero means that no row was added.
  return runs_.changes() > 0;
}

// Records each run's event and, if that event is new, the run itself. One run that fails does not
// end the batch; a failed prepare, BEGIN or COMMIT does and is returned.
std::expected<void, StoreFault> AutomationHost::record_event_runs(
    const std::vector<AutomationRun>& runs) {
  if (runs.empty()) return {};
  // One commit for the whole batch instead of two per run.
  return in_runs_transaction([&]() -> std::expected<void, StoreFault> {
    auto event = runs_.prepare(run_sql::kRecordEvent);
    if (!event) return std::unexpected(StoreFault::runs(event.error()));
    auto insert = runs_.prepare(run_sql::kInsertRun);
    if (!insert) return std::unexpected(StoreFault::runs(insert.error()));
    for (const auto& run : runs) {
      const std::string event_id = run.trigger.eventId.value_or(std::string());
      auto fresh = record_event_with(*event, run.automationId, event_id, run.id, run.createdAt);
      if (!fresh || !*fresh) continue;
      // A skipped run has no payload of its own. The empty object keeps text in the column, which
      // read_run checks for when it loads the payload.
      if (auto stored = insert_run_with(*insert, run, "{}"); !stored)
        spdlog::warn("recording a skipped automation run failed error={}",
                     to_string(stored.error()));
    }
    return {};
  });
}

// Holds runs_mutex_ from BEGIN to the end, so `work` calls the variants that take no lock, such as
// record_event_with. BEGIN IMMEDIATE claims SQLite's write lock at once, so a competing writer
// shows up here and not halfway through the work.
std::expected<void, StoreFault> AutomationHost::in_runs_transaction(
    const std::function<std::expected<void, StoreFault>()>& work) {
  std::lock_guard lock(runs_mutex_);
  if (auto begun = runs_.exec("BEGIN IMMEDIATE"); !begun)
    return std::unexpected(StoreFault::runs(begun.error()));
  auto done = work();
  if (done) {
    // SQLite can leave the transaction open when COMMIT fails, for instance on a busy database.
    // Falling through to ROLLBACK closes it; otherwise the next BEGIN would be refused.
    auto committed = runs_.exec("COMMIT");
    if (committed) return {};
    done = std::unexpected(StoreFault::runs(committed.error()));
  }
  (void)runs_.exec("ROLLBACK");
  // The cache may hold rows the rollback took back.
  run_cache_.clear();
  return done;
}

// Only looks, so two callers can both get false for one event. The result of record_event decides
// which of them was first.
std::expected<bool, StoreFault> AutomationHost::has_event(std::string_view automation_id,
                                                          std::string_view event_id) {
  std::lock_guard lock(runs_mutex_);
  auto stmt = runs_.prepare_kept(run_sql::kEventSeen);
  if (!stmt) return std::unexpected(StoreFault::runs(stmt.error()));
  (void)stmt->bind_text(1, automation_id);
  (void)stmt->bind_text(2, event_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(StoreFault::runs(row.error()));
  return *row;
}

// `since` is inclusive and compared in whole milliseconds. Every status except skipped counts, so
// queued and unfinished runs are included.
std::expected<std::int64_t, StoreFault> AutomationHost::count_runs_since(
    std::string_view automation_id, Instant since) {
  std::lock_guard lock(runs_mutex_);
  auto stmt = runs_.prepare(
      "SELECT COUNT(*) FROM runs WHERE automation_id = ?1 AND created_at >= ?2 AND status != "
      "'skipped'");
  if (!stmt) return std::unexpected(StoreFault::runs(stmt.error()));
  (void)stmt->bind_text(1, automation_id);
  (void)stmt->bind_int64(2, unix_ms(since));
  auto row = stmt->step();
  if (!row) return std::unexpected(StoreFault::runs(row.error()));
  if (!*row) return 0;
  return stmt->column_int64(0);
}

std::expected<void, StoreFault> AutomationHost::apply_retention(std::string_view automation_id,
                                                                Instant cutoff, std::int64_t keep) {
  std::lock_guard lock(runs_mutex_);
  // A finished run goes when it is older than the cutoff or not among the newest `keep`. Live runs
  // are never deleted but do take places in that number: with keep 2, one running run and three
  // older settled ones, only the newest settled run stays.
  auto runs = runs_.prepare(
      "DELETE FROM runs WHERE automation_id = ?1 AND status NOT IN ('queued', 'running', "
      "'awaitingInput') AND (created_at < ?2 OR id NOT IN (SELECT id FROM runs WHERE "
      "automation_id = ?1 ORDER BY created_at DESC LIMIT ?3)) RETURNING id");
  if (!runs) return std::unexpected(StoreFault::runs(runs.error()));
  (void)runs->bind_text(1, automation_id);
  (void)runs->bind_int64(2, unix_ms(cutoff));
  (void)runs->bind_int64(3, keep);
  if (auto done = delete_returning_locked(*runs, automation_id); !done) return done;
  // Events are dropped by age alone. An event whose run went because of `keep` stays known until
  // the cutoff passes it, so the same event does not start another run.
  auto events = runs_.prepare("DELETE FROM events WHERE automation_id = ?1 AND at < ?2");
  if (!events) return std::unexpected(StoreFault::runs(events.error()));
  (void)events->bind_text(1, automation_id);
  (void)events->bind_int64(2, unix_ms(cutoff));
  if (auto done = events->run(); !done) return std::unexpected(StoreFault::runs(done.error()));
  return {};
}

// The flag is set before the notification, so a woken waiter finds it, and a wake that comes while
// nobody waits is kept for the next take_wake.
void AutomationHost::wake() {
  wake_pending_ = true;
  wake_notifier_.notify_all();
}

// Reads and clears in one step. Several wakes before one take count as one: after two calls of
// wake the first take gives true and the second false.
bool AutomationHost::take_wake() {
  return std::exchange(wake_pending_, false);
}

// Returns copies, so the caller can go through them without the lock; the table may change
// meanwhile.
std::vector<LiveRun> AutomationHost::live_runs() const {
  std::lock_guard lock(live_mutex_);
  std::vector<LiveRun> out;
  for (const auto& [chat, run] : live_) out.push_back(run);
  return out;
}

// The table holds one run per chat: a second put for the same chat replaces the first.
void AutomationHost::put_live_run(LiveRun run) {
  std::lock_guard lock(live_mutex_);
  // The key is copied out first because `run` is moved from in the assignment.
  std::string chat = run.chat_id;
  live_[chat] = std::move(run);
}

void AutomationHost::erase_live_run(const std::string& chat_id) {
  std::lock_guard lock(live_mutex_);
  live_.erase(chat_id);
}

// `change` runs with live_mutex_ held, so it should be short and leave alone the other live-run
// methods, which lock the same mutex. If the chat has no live run, it is not called and the caller
// is not told.
void AutomationHost::change_live_run(const std::string& chat_id,
                                     const std::function<void(LiveRun&)>& change) {
  std::lock_guard lock(live_mutex_);
  if (auto found = live_.find(chat_id); found != live_.end()) change(found->second);
}

}  // namespace rovedizi::automations

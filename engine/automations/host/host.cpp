/*
 * Keeps the automations' definitions, secrets and runs on disk and turns them into the view that
 * is published. open() prepares the folder, loads the JSON files into memory, opens the runs
 * database and rebuilds the table of chats with live runs. Definitions and secrets change by copy,
 * file write and install, each behind its own mutex; where both are held, the secrets lock comes
 * first. The runs methods here share one SQLite connection and one run cache under runs_mutex_,
 * and tell the cache about a write once its statement has succeeded. build_view() reads all of
 * this on the pool and publish() sends the result if it differs.
 */
#include "engine/automations/host/host.h"
#include "engine/automations/host/run_sql.h"

#include <sqlite3.h>

#include <spdlog/spdlog.h>

#include <boost/asio/post.hpp>

#include "engine/automations/host/preflight.h"
#include "engine/automations/run_chats.h"
#include "platform/time_zone/time_zone.h"
#include "store/damaged_files.h"
#include "util/ascii.h"
#include "util/atomic_file.h"
#include "util/blocking.h"
#include "util/private_files.h"
#include "util/read_file.h"
#include "util/utf8.h"

namespace rovedizi::automations {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace sqlite = util::sqlite;

namespace {

// The record column holds the whole encoded run. automation_id, created_at (Unix milliseconds),
// status and chat_id repeat parts of it so that SQL can filter and sort without decoding, which is
// why update_run writes status and chat_id together with the record. The primary key of events
// allows an event id once per automation. Each statement says IF NOT EXISTS because the schema
// runs at every open.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS runs (id TEXT PRIMARY KEY, automation_id TEXT NOT NULL, "
    "created_at INTEGER NOT NULL, status TEXT NOT NULL, chat_id TEXT, record TEXT NOT NULL, "
    "payload TEXT NOT NULL DEFAULT '{}');"
    "CREATE INDEX IF NOT EXISTS runs_by_automation ON runs(automation_id, created_at);"
    "CREATE INDEX IF NOT EXISTS runs_by_status ON runs(status);"
    "CREATE INDEX IF NOT EXISTS runs_by_chat ON runs(chat_id);"
    // The view's recent-runs query filters on created_at alone.
    "CREATE INDEX IF NOT EXISTS runs_by_created ON runs(created_at);"
    "CREATE TABLE IF NOT EXISTS events (automation_id TEXT NOT NULL, event_id TEXT NOT NULL, "
    "run_id TEXT, at INTEGER NOT NULL, PRIMARY KEY (automation_id, event_id));";

class SystemClock final : public AutomationClock {
 public:
  Instant now() const override { return std::chrono::system_clock::now(); }
};

std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Moves an unusable file to "<name>.unreadable-<seconds>" beside it, owner-only.
void set_aside(const fs::path& file, std::string_view what) {
  fs::path aside = file;
  // += appends to the file name itself, where / would name a child: automations.json at second
  // 1700000000 becomes automations.json.unreadable-1700000000 in the same folder.
  aside += ".unreadable-" + std::to_string(unix_seconds_now());
  std::error_code ec;
  fs::rename(file, aside, ec);
  if (ec) {
    spdlog::warn("couldn't set the unreadable {} aside error={}", what, ec.message());
    return;
  }
  fs::permissions(aside, fs::perms::owner_read | fs::perms::owner_write, ec);
}

// Opens the database and brings it to a usable state, stopping at the first step that fails. The
// error stays a SqliteError here, since open_own_runs has to ask whether it means corruption
// before it becomes a StoreFault.
std::expected<sqlite::Database, sqlite::SqliteError> open_runs(const fs::path& path) {
  auto db = sqlite::Database::open(path);
  if (!db) return db;
  if (auto wal = db->enable_wal(); !wal) return std::unexpected(wal.error());
  if (auto busy = db->set_busy_timeout(5000); !busy) return std::unexpected(busy.error());
  if (auto schema = db->exec(kSchema); !schema) return std::unexpected(schema.error());
  return db;
}

// Moves a damaged runs database aside as found and opens a new, empty one.
std::expected<sqlite::Database, StoreFault> start_runs_again(const fs::path& path,
                                                             std::string_view damage) {
  // This has to succeed before open_runs, which would otherwise open the damaged file again at the
  // same path. When the move fails the open ends and the file stays where it is.
  auto aside = store::set_aside_database(path);
  if (!aside) return std::unexpected(StoreFault::file(aside.error()));
  spdlog::warn(
      "automations: run store damaged; set aside, starting with no runs path={} aside={} "
      "error={}",
      path.string(), aside->string(), damage);
  auto db = open_runs(path);
  if (!db) return std::unexpected(StoreFault::runs(db.error()));
  return std::move(*db);
}

// The runs database, looked at before anything writes to it: a log that does not check out is
// copied aside, and a file that is not a database or has a damaged page is set aside as found.
std::expected<sqlite::Database, StoreFault> open_own_runs(const fs::path& path) {
  (void)store::keep_damaged_log(path, "automation runs");
  // The pages are checked before open_runs, because that already writes: it switches on WAL and
  // creates missing tables and indexes.
  const store::PageFinding found = store::check_pages(path);
  if (found.verdict == store::PageFinding::Verdict::Damaged)
    return start_runs_again(path, found.detail);
  auto db = open_runs(path);
  if (db) return std::move(*db);
  // Corruption alone leads to a new database. Any other failure, such as a file that may not be
  // opened, goes back to the caller and leaves the runs in place.
  if (!db.error().is_corrupt()) return std::unexpected(StoreFault::runs(db.error()));
  // Reached when the page check passed but SQLite reported corruption while opening or creating
  // the schema.
  return start_runs_again(path, db.error().message);
}

std::expected<void, StoreFault> write_file(const fs::path& path, std::string_view bytes,
                                           mode_t mode) {
  auto written = util::write_file_atomic(path, bytes, mode);
  if (!written) return std::unexpected(StoreFault::file(written.error()));
  return {};
}

// An accepted id becomes one folder name. With dots and slashes refused it cannot step out of the
// automations folder: "daily-1_a" passes, while "", ".." and "a/b" do not.
bool plain_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = util::is_ascii_alnum(c) || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Answers true at once and leaves its argument unused.
boost::asio::awaitable<bool> AutomationHostHooks::resume_run_chat(std::string) {
  co_return true;
}

// Reports no ended turn, whatever the arguments.
boost::asio::awaitable<std::optional<EndedTurn>> AutomationHostHooks::ended_turn(std::string,
                                                                                 Instant) {
  co_return std::nullopt;
}

std::shared_ptr<AutomationClock> system_clock() {
  return std::make_shared<SystemClock>();
}

// Builds the paths without touching the disk. The values must follow the field order of StorePaths
// (folder, definitions, runs, secrets): all four are paths, so a swap would still compile.
StorePaths store_paths(const fs::path& folder) {
  return {folder, folder / "automations.json", folder / "automation-runs.sqlite3",
          folder / "automation-secrets.json"};
}

fs::path trigger_state_folder(const fs::path& folder) {
  return folder / "automations" / "triggers";
}

namespace {

// State files written where the watchers kept them before move beside the automations' own
// folders; a file already in the new place wins, and the old folder goes once it is empty.
void move_trigger_states(const fs::path& folder) {
  const fs::path old = folder / "triggers";
  std::error_code ec;
  // False for a missing folder as well as for an error, so once the old folder is gone this
  // returns at once at every open.
  if (!fs::is_directory(old, ec)) return;
  const fs::path now = trigger_state_folder(folder);
  util::create_private_dirs(now, ec);
  if (ec) {
    spdlog::warn("automations: trigger state folder not created folder={} error={}", now.string(),
                 ec.message());
    return;
  }
  // ec belongs to the iteration and ends the loop when the folder can't be read further. Each
  // entry has its own entry_ec, so one file that can't be moved is logged and the others still go.
  for (fs::directory_iterator it(old, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || it->path().extension() != ".json") continue;
    const fs::path target = now / it->path().filename();
    // The old copy stays where it is, which also keeps the old folder from being removed below.
    if (fs::exists(target, entry_ec)) continue;
    fs::rename(it->path(), target, entry_ec);
    if (entry_ec)
      spdlog::warn("automations: trigger state not moved file={} error={}", it->path().string(),
                   entry_ec.message());
  }
  std::error_code removed;
  // A folder that still holds something, such as a file without the .json extension or one whose
  // name was taken, is kept, and the next open goes through it again.
  if (fs::is_empty(old, removed) && !removed) fs::remove(old, removed);
}

}  // namespace

std::expected<fs::path, StoreFault> automation_folder(const fs::path& folder,
                                                      std::string_view automation_id) {
  // The id is checked before it becomes part of a path; memory_path relies on this check too.
  if (!plain_id(automation_id)) return std::unexpected(StoreFault::invalid_id());
  return folder / "automations" / std::string(automation_id);
}

std::expected<fs::path, StoreFault> memory_path(const fs::path& folder,
                                                std::string_view automation_id) {
  auto dir = automation_folder(folder, automation_id);
  if (!dir) return std::unexpected(dir.error());
  return *dir / "MEMORY.md";
}

// Members are set up in the order the class declares them, so clock_ has to stay declared before
// created_at_, which reads it. The view starts as an empty object and not as a null pointer,
// because publish() dereferences the current one to compare.
AutomationHost::AutomationHost(StorePaths paths, std::shared_ptr<AutomationHostHooks> hooks,
                               std::shared_ptr<AutomationClock> clock,
                               boost::asio::any_io_executor executor)
    : paths_(std::move(paths)),
      hooks_(std::move(hooks)),
      clock_(std::move(clock)),
      view_(util::make_watch(executor, ViewPtr(std::make_shared<const AutomationsView>()))),
      created_at_(clock_->now()),
      admission_(executor),
      wake_notifier_(executor),
      tasks_(executor),
      watchers_(executor),
      linear_refresh_(executor),
      change_resolutions_(executor) {}

// The project's own githubRepo comes first on each call, so a value set later takes effect despite
// the cache; one made of blanks counts as unset. Otherwise the answer is cached by project id, and
// "no repository" is cached like any other.
std::optional<std::string> AutomationHost::repo_of(const ProjectInfo& project) {
  if (project.githubRepo && !util::trim(*project.githubRepo).empty()) return project.githubRepo;
  {
    std::lock_guard lock(repo_cache_mutex_);
    if (auto hit = repo_cache_.find(project.id); hit != repo_cache_.end()) return hit->second;
  }
  // Asked without the lock, since this can block and would hold up lookups for other projects. Two
  // threads may then ask for the same project at once; the later answer stays in the cache.
  auto repo = triggers::repo_of_project(project);
  std::lock_guard lock(repo_cache_mutex_);
  repo_cache_[project.id] = repo;
  return repo;
}

std::string to_string(const AutomationStoreOpenError& error) {
  return "automations: " + to_string(error.fault);
}

// Fills the host's fields without taking their mutexes, as no other thread can hold the host
// before it is returned. The paths have to be settled first: the folder is created, old trigger
// states are moved and temporaries removed before the first store file is read.
std::expected<std::shared_ptr<AutomationHost>, AutomationStoreOpenError> AutomationHost::open(
    const fs::path& folder, std::shared_ptr<AutomationHostHooks> hooks,
    std::shared_ptr<AutomationClock> clock, boost::asio::any_io_executor executor) {
  std::error_code ec;
  util::create_private_dirs(folder, ec);
  if (ec) return std::unexpected(AutomationStoreOpenError{StoreFault::file(ec)});
  // Only this engine writes its store: what a crash left half-written goes now. The folder is
  // the profile's, where other files are written too, some perhaps at this moment: only the
  // store's own files' temporaries go there, every one in the trigger states' folder.
  move_trigger_states(folder);
  const StorePaths own = store_paths(folder);
  // Names the two files that go through write_file's atomic write. The runs database is not among
  // them, since SQLite does its own writing.
  const std::vector<std::string> own_files = {own.defs.filename().string(),
                                              own.secrets.filename().string()};
  const auto log_removed = [](std::size_t removed, const fs::path& where) {
    if (removed)
      spdlog::info("automations: removed {} unfinished temporary files folder={}", removed,
                   where.string());
  };
  // An age of zero seconds takes a temporary however new it is.
  log_removed(util::remove_stale_temporaries_of(folder, own_files, std::chrono::seconds(0)),
              folder);
  const fs::path triggers = trigger_state_folder(folder);
  log_removed(util::remove_stale_temporaries(triggers, std::chrono::seconds(0)), triggers);
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<AutomationHost> host(
      new AutomationHost(store_paths(folder), std::move(hooks), std::move(clock), executor));
  const auto& paths = host->paths_;

  DefsFile defs;
  auto text = util::read_file(paths.defs);
  // A missing file is an ordinary first start and leaves the defaults in place. Any other read
  // error ends the open: starting empty would let the next change_defs replace definitions that
  // are still on disk.
  if (!text && text.error() != std::errc::no_such_file_or_directory)
    return std::unexpected(AutomationStoreOpenError{StoreFault::file(text.error())});
  if (text) {
    auto parsed = read_defs_file(*text);
    if (!parsed) {
      spdlog::warn("invalid automations store; starting empty error={}", to_string(parsed.error()));
      // Moved now because the next change_defs writes a new file at this very path.
      set_aside(paths.defs, "automations store");
    } else if (parsed->version != 1) {
      spdlog::warn("unsupported automations store version; starting empty version={}",
                   parsed->version);
      // A file with another version may parse well, yet its content is not taken over; it is kept
      // aside whole.
      set_aside(paths.defs, "automations store");
    } else {
      defs = std::move(*parsed);
    }
  }
  host->defs_ = std::move(defs);

  // Damage is dealt with inside by starting an empty database, so an error here means that the
  // runs could not be opened or set aside.
  auto db = open_own_runs(paths.runs);
  if (!db) return std::unexpected(AutomationStoreOpenError{db.error()});
  host->runs_ = std::move(*db);
  fs::permissions(paths.runs, fs::perms::owner_read | fs::perms::owner_write, ec);

  // Unreadable secrets are set aside, never overwritten: every stored token would go with them.
  auto secrets_text = util::read_file(paths.secrets);
  if (secrets_text) {
    if (auto secrets = read_secrets(*secrets_text)) {
      host->secrets_ = std::move(*secrets);
    } else {
      spdlog::warn("unreadable automation secrets set aside; starting empty");
      set_aside(paths.secrets, "automation secrets");
    }
  }

  // Oldest first over both live statuses: a chat's newest live run is the one it keeps.
  auto live = host->runs_with_status(
      {proto::AutomationRunStatus::Running, proto::AutomationRunStatus::AwaitingInput});
  if (!live) return std::unexpected(AutomationStoreOpenError{live.error()});
  // live_run_chats_ collects each run that has a chat, while live_ holds one per chat and a later
  // run replaces an earlier one. With runs r1 and then r2 in chat c, the list holds (c, r1) and
  // (c, r2), and live_[c] is r2.
  for (const auto& run : *live) {
    if (!run.chatId) continue;
    host->live_run_chats_.emplace_back(*run.chatId, run.id);
    // started is the moment this host was created, not the run's own time. The two flags say that
    // the run has not been seen active yet and that it was restored from the store.
    host->live_[*run.chatId] = LiveRun{*run.chatId, run.id, host->created_at_, false, true};
    mark_automation_chat(*run.chatId, true);
  }
  return host;
}

// Returns a copy, so the caller can read it after the lock is released while others change the
// definitions.
DefsFile AutomationHost::defs() const {
  std::lock_guard lock(defs_mutex_);
  return defs_;
}

std::optional<Automation> AutomationHost::find_automation(std::string_view id) const {
  std::lock_guard lock(defs_mutex_);
  // The pointer leads into defs_ and is valid only under the lock, so the automation is copied out
  // before returning.
  if (const auto* found = proto::find_automation(defs_.automations, id)) return *found;
  return std::nullopt;
}

// change runs while defs_mutex_ is held, and that mutex is not recursive: calling defs(),
// find_automation() or change_defs() from inside it would deadlock. An error at any step leaves
// defs_ as it was.
std::expected<void, MethodError> AutomationHost::change_defs(
    const std::function<std::expected<void, MethodError>(DefsFile&)>& change) {
  std::lock_guard lock(defs_mutex_);
  DefsFile copy = defs_;
  if (auto changed = change(copy); !changed) return changed;
  if (auto written = write_file(paths_.defs, write_defs_file(copy), 0600); !written)
    return std::unexpected(MethodError::failed(std::move(written.error())));
  // Installed after the write, so memory does not hold a change that the file failed to take.
  defs_ = std::move(copy);
  return {};
}

// change runs with both the secrets and the definitions mutex held, so it must call neither the
// secrets methods nor the definitions methods of this host.
std::expected<void, MethodError> AutomationHost::change_defs_dropping_secrets(
    const std::string& key,
    const std::function<std::expected<void, MethodError>(DefsFile&)>& change) {
  // Lock order: secrets, then definitions (change_defs takes its own).
  std::lock_guard lock(secrets_mutex_);
  Secrets copy = secrets_;
  const bool held = copy.erase(key) > 0;
  bool written = false;
  // This wrapper runs inside change_defs, after the edit and before the definitions are written. A
  // refused edit therefore touches no file, and a failed secrets write stops the definitions
  // write.
  auto changed = change_defs([&](DefsFile& defs) -> std::expected<void, MethodError> {
    if (auto refused = change(defs); !refused) return refused;
    if (!held) return {};
    if (auto saved = write_file(paths_.secrets, write_secrets(copy), 0600); !saved)
      return std::unexpected(MethodError::failed(std::move(saved.error())));
    // Tells the code below that the file on disk already lacks the key, which matters if the
    // definitions write that follows fails.
    written = true;
    return {};
  });
  if (changed) {
    if (held) secrets_ = std::move(copy);
    return {};
  }
  // Here the definitions were not changed. secrets_ has not been replaced yet, so it still holds
  // the key and can be written back as it is.
  if (written) {
    // The memory still holds the key, so the next secrets write restores it even if this fails.
    if (auto restored = write_file(paths_.secrets, write_secrets(secrets_), 0600); !restored)
      spdlog::error("automations: secrets not restored after a failed delete error={}",
                    to_string(restored.error()));
  }
  return changed;
}

Secrets AutomationHost::secrets() const {
  std::lock_guard lock(secrets_mutex_);
  return secrets_;
}

std::expected<void, StoreFault> AutomationHost::save_secrets(const std::string& key,
                                                             json::object value) {
  std::lock_guard lock(secrets_mutex_);
  Secrets copy = secrets_;
  // An empty object means removal, so this method does not store one under a key.
  if (value.empty()) {
    copy.erase(key);
  } else {
    copy[key] = std::move(value);
  }
  // Skips the file write when nothing differs, for example when a key that isn't there is removed.
  if (copy == secrets_) return {};
  if (auto written = write_file(paths_.secrets, write_secrets(copy), 0600); !written)
    return written;
  secrets_ = std::move(copy);
  return {};
}

// The clause is pasted into the SQL as it stands, so it should be fixed text, with values passed
// through params as ?1, ?2 and so on. It may go on with ORDER BY and LIMIT. The lock is held until
// the last row has been read, because the connection is shared.
std::expected<std::vector<AutomationRun>, StoreFault> AutomationHost::query_runs(
    std::string_view clause, const std::vector<std::variant<std::string, std::int64_t>>& params) {
  std::lock_guard lock(runs_mutex_);
  auto stmt = runs_.prepare_kept("SELECT record FROM runs WHERE " + std::string(clause));
  if (!stmt) return std::unexpected(StoreFault::runs(stmt.error()));
  // A parameter left unbound would read as NULL and quietly match nothing.
  if (const int wanted = sqlite3_bind_parameter_count(stmt->handle());
      wanted != static_cast<int>(params.size()))
    return std::unexpected(StoreFault::runs(util::sqlite::SqliteError{
        SQLITE_RANGE, SQLITE_RANGE,
        "wrong number of parameters: the statement takes " + std::to_string(wanted) + ", " +
            std::to_string(params.size()) + " given"}));
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1, so params[0] is bound to ?1.
    int index = static_cast<int>(i + 1);
    auto bound = std::holds_alternative<std::string>(params[i])
                     ? stmt->bind_text(index, std::get<std::string>(params[i]))
                     : stmt->bind_int64(index, std::get<std::int64_t>(params[i]));
    if (!bound) return std::unexpected(StoreFault::runs(bound.error()));
  }
  std::vector<AutomationRun> runs;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(StoreFault::runs(row.error()));
    if (!*row) break;
    auto run = decode_run(stmt->column_text(0));
    if (!run) {
      spdlog::warn("unreadable automation run record error={}", to_string(run.error()));
      // One unreadable record does not fail the query. LIMIT has already counted its row, though:
      // a limit of 5 with one such record returns 4 runs.
      continue;
    }
    runs.push_back(std::move(*run));
  }
  return runs;
}

std::expected<std::vector<AutomationRun>, StoreFault> AutomationHost::recent_runs(
    Instant since, std::int64_t limit) {
  return query_runs("created_at >= ?1 ORDER BY created_at DESC LIMIT ?2", {unix_ms(since), limit});
}

std::expected<std::optional<AutomationRun>, StoreFault> AutomationHost::newest_run_of_chat(
    std::string_view chat_id) {
  auto runs = query_runs("chat_id = ?1 ORDER BY created_at DESC LIMIT 1", {std::string(chat_id)});
  if (!runs) return std::unexpected(std::move(runs.error()));
  if (runs->empty()) return std::optional<AutomationRun>{};
  return std::optional<AutomationRun>(std::move(runs->front()));
}

std::expected<void, StoreFault> AutomationHost::insert_run(const AutomationRun& run,
                                                           std::string_view payload) {
  std::lock_guard lock(runs_mutex_);
  return insert_run_locked(run, payload);
}

// Prepares the statement for a single insert. A batch prepares it once and calls insert_run_with
// for each run.
std::expected<void, StoreFault> AutomationHost::insert_run_locked(const AutomationRun& run,
                                                                  std::string_view payload) {
  auto stmt = runs_.prepare(run_sql::kInsertRun);
  if (!stmt) return std::unexpected(StoreFault::runs(stmt.error()));
  return insert_run_with(*stmt, run, payload);
}

std::expected<void, StoreFault> AutomationHost::insert_run_with(sqlite::Statement& stmt,
                                                                const AutomationRun& run,
                                                                std::string_view payload) {
  const std::int64_t created = unix_ms(run.createdAt);
  // A statement reused within a batch is still at the end of its last run; SQLite refuses new
  // bindings until it is reset.
  stmt.reset();
  (void)stmt.bind_text(1, run.id);
  (void)stmt.bind_text(2, run.automationId);
  (void)stmt.bind_int64(3, created);
  (void)stmt.bind_text(4, proto::run_status_word(run.status));
  // A run without a chat is stored as NULL, which "chat_id = ?1" does not match, so
  // newest_run_of_chat can't return it.
  if (run.chatId) {
    (void)stmt.bind_text(5, *run.chatId);
  } else {
    (void)stmt.bind_null(5);
  }
  (void)stmt.bind_text(6, encode_run(run));
  (void)stmt.bind_text(7, payload);
  if (auto done = stmt.run(); !done) return std::unexpected(StoreFault::runs(done.error()));
  // Told after the insert succeeded and with the same milliseconds as the row, so the cache sorts
  // the run as the table does.
  run_cache_.inserted(created, run);
  return {};
}

std::expected<std::optional<AutomationRun>, StoreFault> AutomationHost::load_run(
    std::string_view id) {
  // false leaves the payload out; load_stored_run is there for callers who need it.
  auto stored = read_run(id, false);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::nullopt;
  return std::optional(std::move((*stored)->run));
}

// Leaves created_at, automation_id and the payload column alone, so an update does not move a run
// in the newest-first order.
std::expected<void, StoreFault> AutomationHost::update_run(const AutomationRun& run) {
  std::lock_guard lock(runs_mutex_);
  auto stmt = runs_.prepare("UPDATE runs SET status = ?2, chat_id = ?3, record = ?4 WHERE id = ?1");
  if (!stmt) return std::unexpected(StoreFault::runs(stmt.error()));
  (void)stmt->bind_text(1, run.id);
  (void)stmt->bind_text(2, proto::run_status_word(run.status));
  if (run.chatId) {
    (void)stmt->bind_text(3, *run.chatId);
  } else {
    (void)stmt->bind_null(3);
  }
  (void)stmt->bind_text(4, encode_run(run));
  if (auto done = stmt->run(); !done) return std::unexpected(StoreFault::runs(done.error()));
  // An id that isn't stored updates no row and is still a success, but then the cache must not
  // hear of the run. The count belongs to the connection's latest statement, so it is read before
  // the lock is released.
  if (runs_.changes() > 0) run_cache_.updated(run);
  return {};
}

// Expects the statement with its parameters bound and the id as its first returned column. The
// loop steps to the end to learn each deleted id, which the cache needs to drop the same runs.
std::expected<void, StoreFault> AutomationHost::delete_returning_locked(
    sqlite::Statement& stmt, std::string_view automation_id) {
  std::vector<std::string> ids;
  for (;;) {
    auto row = stmt.step();
    if (!row) {
      // Which rows went is not known: the cache reads everything again.
      run_cache_.clear();
      return std::unexpected(StoreFault::runs(row.error()));
    }
    if (!*row) break;
    ids.push_back(stmt.column_text(0));
  }
  run_cache_.deleted(automation_id, ids);
  return {};
}

std::expected<void, StoreFault> AutomationHost::delete_runs_of(std::string_view automation_id) {
  std::lock_guard lock(runs_mutex_);
  auto runs = runs_.prepare("DELETE FROM runs WHERE automation_id = ?1 RETURNING id");
  if (!runs) return std::unexpected(StoreFault::runs(runs.error()));
  (void)runs->bind_text(1, automation_id);
  if (auto done = delete_returning_locked(*runs, automation_id); !done) return done;
  // The cache holds runs but no events, so this delete has nothing to report to it. It is a
  // separate statement: if it fails outside a transaction, the error comes back with the runs
  // already deleted.
  auto events = runs_.prepare("DELETE FROM events WHERE automation_id = ?1");
  if (!events) return std::unexpected(StoreFault::runs(events.error()));
  (void)events->bind_text(1, automation_id);
  if (auto done = events->run(); !done) return std::unexpected(StoreFault::runs(done.error()));
  return {};
}

std::expected<std::vector<RunPtr>, StoreFault> AutomationHost::view_runs(Instant since,
                                                                         std::size_t limit) {
  const std::int64_t since_ms = unix_ms(since);
  std::lock_guard lock(runs_mutex_);
  // A cached answer comes back without touching the database. On a miss, the query and load_recent
  // below share this one lock, so no write can fall between reading the rows and caching them.
  if (auto cached = run_cache_.recent(since_ms, limit)) return std::move(*cached);
  // rowid breaks ties between runs of the same millisecond, the later insert first. newest_run
  // sorts the same way, so both agree on which run is newest.
  auto stmt = runs_.prepare(
      "SELECT created_at, id, record FROM runs WHERE created_at >= ?1 "
      "ORDER BY created_at DESC, rowid DESC LIMIT ?2");
  if (!stmt) return std::unexpected(StoreFault::runs(stmt.error()));
  (void)stmt->bind_int64(1, since_ms);
  (void)stmt->bind_int64(2, static_cast<std::int64_t>(limit));
  std::deque<RunCache::Row> rows;
  std::vector<RunPtr> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(StoreFault::runs(row.error()));
    if (!*row) break;
    // The row goes into the cache even when its record can't be decoded, with a null run. The
    // cache then sees the same rows that LIMIT counted, while the returned list leaves the
    // unreadable ones out.
    RunCache::Row cached{stmt->column_int64(0), stmt->column_text(1), nullptr};
    if (auto run = decode_run(stmt->column_text(2))) {
      cached.run = std::make_shared<const AutomationRun>(std::move(*run));
      out.push_back(cached.run);
    } else {
      spdlog::warn("unreadable automation run record error={}", to_string(run.error()));
    }
    rows.push_back(std::move(cached));
  }
  run_cache_.load_recent(since_ms, limit, std::move(rows));
  return out;
}

// Gives a null pointer both when the automation has no run and when its newest record can't be
// decoded; a database failure is the error case.
std::expected<RunPtr, StoreFault> AutomationHost::newest_run(std::string_view automation_id) {
  std::lock_guard lock(runs_mutex_);
  if (auto cached = run_cache_.newest(automation_id)) return std::move(*cached);
  auto stmt = runs_.prepare(
      "SELECT created_at, id, record FROM runs WHERE automation_id = ?1 "
      "ORDER BY created_at DESC, rowid DESC LIMIT 1");
  if (!stmt) return std::unexpected(StoreFault::runs(stmt.error()));
  (void)stmt->bind_text(1, automation_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(StoreFault::runs(row.error()));
  if (!*row) {
    // Having no runs is cached too, as nullopt, which differs from a row whose run is null.
    run_cache_.load_newest(std::string(automation_id), std::nullopt);
    return RunPtr();
  }
  RunCache::Row cached{stmt->column_int64(0), stmt->column_text(1), nullptr};
  if (auto run = decode_run(stmt->column_text(2))) {
    cached.run = std::make_shared<const AutomationRun>(std::move(*run));
  } else {
    spdlog::warn("unreadable automation run record error={}", to_string(run.error()));
  }
  // Taken before the next line moves cached away.
  RunPtr out = cached.run;
  run_cache_.load_newest(std::string(automation_id), std::move(cached));
  return out;
}

// Each part is copied under its own lock and no lock is kept while the next part is read, so no
// lock order matters here. It blocks on those locks and on the database, so it belongs on the
// pool.
AutomationsView AutomationHost::build_view() {
  ViewInputs in;
  in.now = now();
  in.defs = defs();
  // 2592000 seconds are 30 days of 86400, and at most 5000 runs are read. If the read fails, the
  // view is built with no recent runs.
  auto recent = view_runs(in.now - std::chrono::seconds(2592000), 5000);
  if (recent) in.recent = std::move(*recent);
  in.secrets = secrets();
  in.local_zone = platform::local_time_zone();
  // Called back during the build, where it may query the database. A failed read, no run and an
  // unreadable record all come out as nullopt.
  in.newest_run = [this](const std::string& id) -> std::optional<AutomationRun> {
    auto run = newest_run(id);
    if (!run || !*run) return std::nullopt;
    return **run;
  };
  in.project_name = [this](const std::string& id) -> std::optional<std::string> {
    auto project = hooks_->project_of(id);
    if (!project) return std::nullopt;
    return project->name;
  };
  // The qualified name is needed: inside this method a plain build_view would find the member
  // function itself.
  return automations::build_view(in);
}

void AutomationHost::publish(AutomationsView view) {
  // Compares the views' contents and not the pointers, as each build makes a new object. An equal
  // view is dropped and nothing is sent.
  if (*view_.sender.borrow() == view) return;
  view_.sender.send(std::make_shared<const AutomationsView>(std::move(view)));
}

boost::asio::awaitable<void> AutomationHost::rebuild_snapshot() {
  // Captures this without owning it, so the caller has to keep the host alive until the build has
  // finished.
  auto build = [this] { return build_view(); };
  AutomationsView view = co_await util::run_blocking(build);
  // Runs after the wait, back on the coroutine's own executor, because the watch channel has no
  // lock and belongs to the engine thread.
  publish(std::move(view));
}

}  // namespace rovedizi::automations

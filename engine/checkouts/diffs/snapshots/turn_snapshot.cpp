#include "engine/checkouts/diffs/snapshots/turn_snapshot.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/checkouts/diffs/capture.h"
#include "engine/checkouts/diffs/service.h"
#include "engine/checkouts/diffs/snapshots/budget.h"
#include "engine/checkouts/diffs/snapshots/turn_records.h"
#include "engine/checkouts/repos/checkout.h"
#include "store/fault_points.h"
#include "util/blocking.h"
#include "util/notifier.h"
#include "util/once_cell.h"
#include "util/private_files.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace rovedizi::turn_snapshot {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Output caps of the listing runs.
constexpr std::size_t kListingCap = 8 * 1024 * 1024;
constexpr std::size_t kGitPathCap = 16 * 1024;
// Argument bytes of one chunked git call (each path counted with one separator byte).
constexpr std::size_t kChunkBytes = 16 * 1024;

std::vector<std::string> nul_pieces(std::string_view bytes) {
  const auto fields = diff_sync::nul_fields(bytes);
  return {fields.begin(), fields.end()};
}

std::string trim_line_ends(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

using diff_sync::DiffError;
using Kind = DiffError::Kind;

// The failure of an index step: StepNotStarted when git could not run, StepUnfinished when its
// answer could not be read whole, StepFailed with its trimmed standard error when it exited
// non-zero.
std::optional<DiffError> step_failure(const std::expected<repos::GitExit, std::error_code>& ran,
                                      std::string_view what) {
  if (!ran) {
    DiffError error = DiffError::os(Kind::StepNotStarted, ran.error());
    error.context = std::string(what);
    return error;
  }
  if (!ran->success()) return DiffError::step_failed(what, *ran);
  return std::nullopt;
}

// The objects folder and index file of the checkout's repository, from one rev-parse.
struct GitPaths {
  std::string objects;
  std::string index;
};

asio::awaitable<std::expected<GitPaths, DiffError>> git_paths(fs::path root,
                                                              util::CancelToken cancel) {
  std::vector<std::string> args = {
      "rev-parse", "--path-format=absolute", "--git-path", "objects", "--git-path", "index"};
  auto running =
      diff_sync::run_git(root, std::move(args), kGitPathCap, std::nullopt, std::nullopt, cancel);
  auto ran = co_await std::move(running);
  if (!ran) co_return std::unexpected(ran.error());
  std::string_view text = ran->stdout_bytes;
  auto newline = text.find('\n');
  GitPaths paths;
  paths.objects = trim_line_ends(std::string(text.substr(0, newline)));
  if (newline != std::string_view::npos)
    paths.index = trim_line_ends(std::string(text.substr(newline + 1)));
  if (paths.objects.empty()) co_return std::unexpected(DiffError::of(Kind::ObjectsUnknown));
  co_return paths;
}

// Splits `paths` into runs of at most kChunkBytes argument bytes (at least one path each).
std::vector<std::vector<std::string>> chunks_of(const std::vector<std::string>& paths) {
  std::vector<std::vector<std::string>> chunks;
  std::size_t bytes = 0;
  for (const auto& path : paths) {
    if (chunks.empty() || (bytes + path.size() + 1 > kChunkBytes && !chunks.back().empty())) {
      chunks.emplace_back();
      bytes = 0;
    }
    chunks.back().push_back(path);
    bytes += path.size() + 1;
  }
  return chunks;
}

// What the untracked passes decide: the groups to size, and what is left out already.
struct UntrackedPlan {
  std::vector<FileGroup> groups;
  std::vector<std::string> excluded;
};

// Lists the files of the accepted folders and assigns each to its folder's group; none when a
// listing hit its cap (the folders are then left out whole).
asio::awaitable<std::expected<bool, DiffError>> expand_folders(fs::path root, UntrackedPlan& plan,
                                                               std::size_t first_folder,
                                                               util::CancelToken cancel) {
  std::vector<std::string> folders;
  std::unordered_map<std::string, std::size_t> group_of;
  for (std::size_t i = first_folder; i < plan.groups.size(); ++i) {
    folders.push_back(plan.groups[i].name);
    group_of.emplace(plan.groups[i].name, i);
  }
  for (auto& chunk : chunks_of(folders)) {
    std::vector<std::string> args = {"--literal-pathspecs", "ls-files", "--others",
                                     "--exclude-standard",  "-z",       "--"};
    for (auto& folder : chunk) args.push_back(std::move(folder));
    auto running =
        diff_sync::run_git(root, std::move(args), kListingCap, std::nullopt, std::nullopt, cancel);
    auto ran = co_await std::move(running);
    if (!ran) co_return std::unexpected(ran.error());
    if (ran->truncated) co_return false;
    for (auto& path : nul_pieces(ran->stdout_bytes)) {
      // The shortest folder key that is a prefix of the path, up to and including a "/".
      for (auto slash = path.find('/'); slash != std::string::npos;
           slash = path.find('/', slash + 1)) {
        auto it = group_of.find(path.substr(0, slash + 1));
        if (it == group_of.end()) continue;
        plan.groups[it->second].paths.push_back(std::move(path));
        break;
      }
    }
  }
  co_return true;
}

// Sorts the untracked listing into groups within the budget and paths left out.
asio::awaitable<std::expected<std::vector<std::string>, DiffError>> plan_untracked(
    fs::path root, util::CancelToken cancel) {
  std::vector<std::string> args = {"ls-files", "--others", "--exclude-standard", "--directory",
                                   "-z"};
  auto running =
      diff_sync::run_git(root, std::move(args), kListingCap, std::nullopt, std::nullopt, cancel);
  auto listed = co_await std::move(running);
  if (!listed) co_return std::unexpected(listed.error());
  if (listed->truncated) co_return std::unexpected(DiffError::of(Kind::TooManyUntracked));
  auto entries = nul_pieces(listed->stdout_bytes);
  if (entries.empty()) co_return std::vector<std::string>{};

  auto measuring = [root, entries, cancel]() -> std::expected<UntrackedSplit, DiffError> {
    try {
      return measure_untracked(root, entries, cancel);
    } catch (const std::exception& e) {
      return std::unexpected(DiffError::of(Kind::UntrackedWalkFailed, e.what()));
    }
  };
  auto split = co_await util::run_blocking(measuring);
  if (!split) co_return std::unexpected(split.error());

  UntrackedPlan plan;
  plan.excluded = std::move(split->over_budget);
  for (auto& file : split->other) {
    std::vector<std::string> paths = {file};
    plan.groups.push_back(FileGroup{std::move(file), std::move(paths)});
  }
  const std::size_t first_folder = plan.groups.size();
  for (auto& folder : split->within_budget) plan.groups.push_back(FileGroup{std::move(folder), {}});

  if (plan.groups.size() > first_folder) {
    auto expanding = expand_folders(root, plan, first_folder, cancel);
    auto expanded = co_await std::move(expanding);
    if (!expanded) co_return std::unexpected(expanded.error());
    if (!*expanded) {
      // A folder listing too large to read: every accepted folder stays out, the single files
      // go in unsized.
      for (std::size_t i = first_folder; i < plan.groups.size(); ++i)
        plan.excluded.push_back(plan.groups[i].name);
      co_return std::move(plan.excluded);
    }
  }

  auto trimming = [root, groups = std::move(plan.groups)]() -> std::expected<BudgetCut, DiffError> {
    try {
      return trim_to_budget(root, groups);
    } catch (const std::exception& e) {
      return std::unexpected(DiffError::of(Kind::UntrackedStatFailed, e.what()));
    }
  };
  auto cut = co_await util::run_blocking(std::move(trimming));
  if (!cut) co_return std::unexpected(cut.error());
  for (auto& path : cut->oversized) plan.excluded.push_back(std::move(path));
  for (auto& name : cut->dropped_groups) plan.excluded.push_back(std::move(name));
  co_return std::move(plan.excluded);
}

}  // namespace

SnapshotStore::~SnapshotStore() {
  if (dir_.empty() || kept_) return;
  asio::post(util::blocking_pool(), [dir = std::move(dir_)] { remove_store(dir); });
}

void remove_store(const fs::path& dir) {
  // An entry that vanishes meanwhile ends one pass with an error: try again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!ec) return;
  }
}

const std::string& process_folder_name() {
  static const std::string name = [] {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return fmt::format("{}-{}", ::getpid(), micros);
  }();
  return name;
}

std::string quote_alternate(std::string_view path) {
  if (!util::is_valid_utf8(path) ||
      (path.find(':') == std::string_view::npos && !path.starts_with('"')))
    return std::string(path);
  std::string doubled;
  for (char c : path) {
    if (c == '\\') doubled += '\\';
    doubled += c;
  }
  std::string out = "\"";
  for (char c : doubled) {
    if (c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

namespace {

// The entries of `folder`, none when it cannot be read.
std::vector<fs::path> entries_of(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

void remove_entry(const fs::path& path) {
  std::error_code removed;
  fs::remove_all(path, removed);
  if (removed) fs::remove(path, removed);
}

}  // namespace

void clear_stale_stores(const fs::path& folder, const std::set<fs::path>& keep) {
  for (const auto& entry : entries_of(folder)) {
    const std::string name = entry.filename().string();
    if (name == process_folder_name() || name == "records") continue;
    std::error_code ec;
    const bool folder_entry = !fs::is_symlink(entry, ec) && fs::is_directory(entry, ec);
    bool holds_kept = false;
    if (folder_entry) {
      for (const auto& store : entries_of(entry)) {
        if (keep.contains(store.lexically_normal())) {
          holds_kept = true;
        } else {
          remove_entry(store);
        }
      }
    }
    if (!holds_kept) remove_entry(entry);
  }
}

asio::awaitable<std::expected<repos::GitExit, std::error_code>> run_git_with_index(
    fs::path root, StorePtr store, fs::path index, std::vector<std::string> args,
    std::optional<std::string> input, util::CancelToken cancel) {
  // The store lies in the data folder, owner-only like the rest: git makes its object folders
  // 0700, its objects 0400 and its index 0600 whatever the umask.
  args.insert(args.begin(), {"-c", "core.sharedRepository=0600"});
  std::vector<std::string> full = diff_sync::in_checkout(root, std::move(args));
  repos::GitRunOptions options;
  options.env.emplace_back("GIT_INDEX_FILE", index.string());
  diff_sync::set_object_store_env(store->object_store(), options);
  options.input = std::move(input);
  options.cancel = std::move(cancel);
  auto running = repos::run_git_exit(std::move(full), std::nullopt, std::move(options));
  auto ran = co_await std::move(running);
  if (!ran) co_return std::unexpected(ran.error());
  co_return std::move(*ran);
}

namespace {

// What a snapshot's store reaches besides its own objects, and the repository's index (none
// with a base).
struct StoreReach {
  std::string alternates;
  std::string repository_index;
};

// The base's objects (and what it reaches), or the repository's.
asio::awaitable<std::expected<StoreReach, DiffError>> store_reach(
    fs::path root, const std::optional<TurnSnapshot>& base, util::CancelToken cancel) {
  StoreReach reach;
  if (base) {
    reach.alternates = quote_alternate((base->store->dir() / "objects").string()) + ":" +
                       base->store->alternates();
  } else {
    auto locating = git_paths(root, cancel);
    auto paths = co_await std::move(locating);
    if (!paths) co_return std::unexpected(paths.error());
    reach.alternates = quote_alternate(paths->objects);
    if (const char* inherited = std::getenv("GIT_ALTERNATE_OBJECT_DIRECTORIES");
        inherited != nullptr && *inherited != '\0')
      reach.alternates += std::string(":") + inherited;
    reach.repository_index = std::move(paths->index);
  }
  co_return reach;
}

// The store folder; from here on dropping the store removes it.
asio::awaitable<std::expected<StorePtr, DiffError>> make_store(
    fs::path data_dir, std::string alternates, const std::optional<TurnSnapshot>& base) {
  if (data_dir.empty()) co_return std::unexpected(DiffError::of(Kind::NoDataDirectory));
  fs::path dir = data_dir / "turn-snapshots" / process_folder_name() / util::new_uuid();
  auto making = [dir]() -> std::expected<fs::path, std::error_code> {
    std::error_code ec;
    fs::path absolute = dir.is_absolute() ? dir : fs::current_path(ec) / dir;
    if (ec) return std::unexpected(ec);
    util::create_private_dirs(absolute / "objects", ec);
    if (ec) return std::unexpected(ec);
    return absolute.lexically_normal();
  };
  auto made = co_await util::run_blocking(making);
  if (!made) co_return std::unexpected(DiffError::os(Kind::StoreNotMade, made.error()));
  co_return std::make_shared<const SnapshotStore>(*made, std::move(alternates),
                                                  base ? base->store : nullptr);
}

// The temporary index: the base's tree, else a copy of the repository's index, so that
// unchanged files are not hashed again (the tree is the same as from an empty index). The
// base's excluded paths stay excluded.
asio::awaitable<std::expected<void, DiffError>> seed_index(
    fs::path root, StorePtr store, fs::path index, const std::optional<TurnSnapshot>& base,
    std::string repository_index, std::vector<std::string>& excluded, util::CancelToken cancel) {
  if (base) {
    std::vector<std::string> args = {"read-tree", base->tree};
    auto reading = run_git_with_index(root, store, index, std::move(args), std::nullopt, cancel);
    auto read = co_await std::move(reading);
    if (auto failed = step_failure(read, "git read-tree")) co_return std::unexpected(*failed);
    std::set<std::string> have(excluded.begin(), excluded.end());
    for (const auto& path : *base->excluded)
      if (have.insert(path).second) excluded.push_back(path);
  } else if (!repository_index.empty()) {
    auto copying = [source = fs::path(repository_index), index] {
      diff_sync::copy_index_file(source, index);
    };
    co_await util::run_blocking(copying);
  }
  co_return std::expected<void, DiffError>{};
}

// Everything but the excluded paths into the index, named on standard input.
asio::awaitable<std::expected<void, DiffError>> add_all_but(
    fs::path root, StorePtr store, fs::path index, const std::vector<std::string>& excluded,
    util::CancelToken cancel) {
  std::string pathspecs(".\0", 2);
  for (const auto& path : excluded) {
    pathspecs += ":(top,exclude,literal)";
    pathspecs += path;
    pathspecs += '\0';
  }
  std::vector<std::string> add_args = {"add", "-A", "--ignore-errors", "--pathspec-from-file=-",
                                       "--pathspec-file-nul"};
  auto adding =
      run_git_with_index(root, store, index, std::move(add_args), std::move(pathspecs), cancel);
  auto added = co_await std::move(adding);
  if (auto failed = step_failure(added, "git add")) co_return std::unexpected(*failed);
  co_return std::expected<void, DiffError>{};
}

// The index's tree, written into the store; the index has served then, and the objects stay.
asio::awaitable<std::expected<std::string, DiffError>> write_tree(fs::path root, StorePtr store,
                                                                  fs::path index,
                                                                  util::CancelToken cancel) {
  auto writing = run_git_with_index(root, store, index, {"write-tree"}, std::nullopt, cancel);
  auto written = co_await std::move(writing);
  if (auto failed = step_failure(written, "git write-tree")) co_return std::unexpected(*failed);
  auto removing = [index] {
    std::error_code ec;
    fs::remove(index, ec);
  };
  co_await util::run_blocking(removing);
  co_return repos::lossy_trimmed(written->out);
}

}  // namespace

asio::awaitable<Snapshot> take_snapshot(fs::path data_dir, fs::path root,
                                        std::optional<TurnSnapshot> base,
                                        util::CancelToken cancel) {
  // A snapshot abandoned (its task cancelled) stops its walks.
  struct CancelOnExit {
    util::CancelToken token;
    ~CancelOnExit() { token.cancel(); }
  } cancel_on_exit{cancel};
  auto reaching = store_reach(root, base, cancel);
  auto reach = co_await std::move(reaching);
  if (!reach) co_return std::unexpected(reach.error());
  auto making = make_store(data_dir, std::move(reach->alternates), base);
  auto store = co_await std::move(making);
  if (!store) co_return std::unexpected(store.error());
  const fs::path index = (*store)->dir() / "index";

  // What of the untracked content stays out.
  auto planning = plan_untracked(root, cancel);
  auto planned = co_await std::move(planning);
  if (!planned) co_return std::unexpected(planned.error());
  std::vector<std::string> excluded = std::move(*planned);

  auto seeding =
      seed_index(root, *store, index, base, std::move(reach->repository_index), excluded, cancel);
  if (auto seeded = co_await std::move(seeding); !seeded) co_return std::unexpected(seeded.error());
  auto adding = add_all_but(root, *store, index, excluded, cancel);
  if (auto added = co_await std::move(adding); !added) co_return std::unexpected(added.error());
  store::kill_point("during-turn-snapshot");
  auto writing = write_tree(root, *store, index, cancel);
  auto tree = co_await std::move(writing);
  if (!tree) co_return std::unexpected(tree.error());

  TurnSnapshot snapshot;
  snapshot.tree = std::move(*tree);
  snapshot.store = std::move(*store);
  snapshot.excluded = std::make_shared<const std::vector<std::string>>(std::move(excluded));
  co_return snapshot;
}

namespace {

// A snapshot running as its own task, and whoever waits for it.
struct PendingSnapshot {
  explicit PendingSnapshot(asio::any_io_executor executor) : done(std::move(executor)) {}
  std::optional<Snapshot> result;
  bool finished = false;
  util::Notifier done;
};

asio::awaitable<void> snapshot_task(std::shared_ptr<PendingSnapshot> pending, fs::path data_dir,
                                    fs::path root, std::optional<TurnSnapshot> base,
                                    util::CancelToken cancel) {
  // Raised however the task ends, a cancellation at shutdown included.
  struct Finish {
    std::shared_ptr<PendingSnapshot> pending;
    ~Finish() {
      pending->finished = true;
      pending->done.notify_all();
    }
  } finish{pending};
  auto taking = take_snapshot(std::move(data_dir), std::move(root), std::move(base), cancel);
  auto taken = co_await std::move(taking);
  pending->result = std::move(taken);
}

}  // namespace

asio::awaitable<Snapshot> snapshot_with_timeout(std::weak_ptr<diff_sync::DiffSyncService> weak,
                                                fs::path root, std::optional<TurnSnapshot> base) {
  using namespace asio::experimental::awaitable_operators;
  std::chrono::milliseconds limit{};
  std::shared_ptr<PendingSnapshot> pending;
  util::CancelToken cancel;
  asio::any_io_executor executor;
  {
    auto service = weak.lock();
    if (!service) co_return std::unexpected(DiffError::of(Kind::SnapshotStopping));
    limit = service->config().snapshot_limit;
    executor = service->executor();
    pending = std::make_shared<PendingSnapshot>(executor);
    auto task = snapshot_task(pending, service->config().data_dir, std::move(root), std::move(base),
                              cancel);
    if (service->tasks.spawn(std::move(task), "turn snapshot") == 0)
      co_return std::unexpected(DiffError::of(Kind::SnapshotStopping));
  }
  asio::steady_timer timer(executor, limit);
  if (!pending->finished) co_await (pending->done.wait() || timer.async_wait(asio::use_awaitable));
  if (!pending->finished) {
    // The task's git run is killed and no further step runs; its store goes with the task.
    cancel.cancel();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    co_return std::unexpected(DiffError::of(Kind::SnapshotTimedOut, std::to_string(seconds)));
  }
  if (!pending->result) co_return std::unexpected(DiffError::of(Kind::SnapshotStopping));
  co_return std::move(*pending->result);
}

namespace {

// Settles a chat's record when `request` is still its latest snapshot request: a later request
// decides the record, however the two finish.
// Writes the chat's record file as the chat's record stands when the write begins; one write at
// a time, so the last write always carries the latest record.
asio::awaitable<void> persist_turn(std::weak_ptr<diff_sync::DiffSyncService> weak,
                                   std::string chat_id) {
  auto service = weak.lock();
  if (!service) co_return;
  auto locking = service->record_writes.lock();
  auto guard = co_await std::move(locking);
  // The write begins: a change from here on queues the next one.
  service->record_writes_waiting.erase(chat_id);
  std::optional<StoredTurn> turn;
  if (auto it = service->turns.find(chat_id); it != service->turns.end())
    turn = stored_turn(chat_id, it->second);
  auto job = [data_dir = service->config().data_dir, chat_id, turn = std::move(turn)] {
    return save_turn_record(data_dir, chat_id, turn);
  };
  auto saved = co_await util::run_blocking(std::move(job));
  if (!saved)
    spdlog::warn("diff-sync: turn record save failed chat={} error={}", chat_id,
                 saved.error().message());
}

void settle_turn(const std::weak_ptr<diff_sync::DiffSyncService>& weak, const std::string& chat_id,
                 std::uint64_t request, std::optional<TurnRecord> record) {
  auto service = weak.lock();
  if (!service) return;
  auto it = service->turn_requests.find(chat_id);
  if (it == service->turn_requests.end() || it->second != request) return;
  service->turn_requests.erase(it);
  if (record) {
    service->turns.insert_or_assign(chat_id, std::move(*record));
  } else {
    service->turns.erase(chat_id);
  }
  // Without a data folder no record is kept; a write already waiting for this chat will take
  // the record as it stands when it begins.
  if (service->config().data_dir.empty()) return;
  if (!service->record_writes_waiting.insert(chat_id).second) return;
  if (service->tasks.spawn(persist_turn(service, chat_id), "turn record save") == 0)
    service->record_writes_waiting.erase(chat_id);
}

asio::awaitable<void> record_turn_snapshot(std::weak_ptr<diff_sync::DiffSyncService> weak,
                                           std::string chat_id, std::string cwd,
                                           std::uint64_t request, std::string device_id) {
  auto resolving = repos::resolve_checkout(device_id, cwd);
  auto resolved = co_await std::move(resolving);
  if (!resolved) {
    settle_turn(weak, chat_id, request, std::nullopt);
    co_return;
  }
  auto taking = snapshot_with_timeout(weak, resolved->root, std::nullopt);
  auto taken = co_await std::move(taking);
  if (!taken) {
    spdlog::debug("diff-sync: turn snapshot failed chat={} error={}", chat_id,
                  diff_sync::to_string(taken.error()));
    settle_turn(weak, chat_id, request, std::nullopt);
    co_return;
  }
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  TurnRecord record;
  record.checkout_root = resolved->root;
  record.snapshot = std::move(*taken);
  record.recorded_seconds = static_cast<std::uint64_t>(seconds.count());
  record.recorded_nanos = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count());
  settle_turn(weak, chat_id, request, std::move(record));
}

}  // namespace

namespace {

// A resumed turn keeps the record the previous engine left for it, once that engine's records
// are read back; without one it is snapshot now, as a new turn is.
asio::awaitable<void> resume_turn_snapshot(std::weak_ptr<diff_sync::DiffSyncService> weak,
                                           std::string chat_id, std::string cwd) {
  std::shared_ptr<util::OnceCell<bool>> restored;
  if (auto service = weak.lock()) restored = service->turns_restored;
  if (restored) {
    auto waiting = restored->wait();
    co_await std::move(waiting);
  }
  auto service = weak.lock();
  if (!service) co_return;
  if (service->turns.contains(chat_id) && !service->turn_requests.contains(chat_id)) co_return;
  request_turn_snapshot(service, std::move(chat_id), std::move(cwd), false);
}

asio::awaitable<void> restore_task(std::weak_ptr<diff_sync::DiffSyncService> weak,
                                   std::function<bool(const std::string&)> keep_chat) {
  fs::path data_dir;
  std::shared_ptr<util::OnceCell<bool>> restored;
  if (auto service = weak.lock()) {
    data_dir = service->config().data_dir;
    restored = service->turns_restored;
  }
  // Released however the task ends, a cancellation at shutdown included.
  struct Release {
    std::shared_ptr<util::OnceCell<bool>> cell;
    ~Release() {
      if (cell) cell->set(true);
    }
  } release{restored};
  if (data_dir.empty()) co_return;
  auto loading = [data_dir, keep_chat] { return load_turn_records(data_dir, keep_chat); };
  std::vector<StoredTurn> loaded = co_await util::run_blocking(std::move(loading));
  std::vector<StoredTurn> kept;
  if (auto service = weak.lock()) {
    for (auto& turn : loaded) {
      // A turn this engine already began decides the chat's record.
      if (service->turns.contains(turn.chat_id) || service->turn_requests.contains(turn.chat_id))
        continue;
      service->turns.emplace(turn.chat_id, turn.to_record());
      kept.push_back(std::move(turn));
    }
  }
  auto sweeping = [folder = data_dir / "turn-snapshots", keep = store_folders(kept)] {
    clear_stale_stores(folder, keep);
  };
  co_await util::run_blocking(std::move(sweeping));
}

}  // namespace

void restore_turn_records(const std::shared_ptr<diff_sync::DiffSyncService>& service,
                          std::function<bool(const std::string&)> keep_chat) {
  if (!service || service->turns_restored) return;
  service->turns_restored = std::make_shared<util::OnceCell<bool>>();
  service->tasks.spawn(restore_task(service, std::move(keep_chat)), "turn records restore");
}

void request_turn_snapshot(const std::shared_ptr<diff_sync::DiffSyncService>& service,
                           std::string chat_id, std::string cwd, bool resumed) {
  if (!service) return;
  if (resumed) {
    service->tasks.spawn(resume_turn_snapshot(service, std::move(chat_id), std::move(cwd)),
                         "turn snapshot resume");
    return;
  }
  const std::uint64_t request = ++service->turn_sequence;
  service->turn_requests[chat_id] = request;
  auto task = record_turn_snapshot(service, std::move(chat_id), std::move(cwd), request,
                                   service->device_id());
  service->tasks.spawn(std::move(task), "turn snapshot record");
}

}  // namespace rovedizi::turn_snapshot

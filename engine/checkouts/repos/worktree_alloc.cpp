#include "engine/checkouts/repos/worktree_alloc.h"

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include <spdlog/spdlog.h>

#include "engine/checkouts/repos/branch_checkouts.h"
#include "engine/checkouts/repos/git_command.h"
#include "engine/checkouts/repos/names.h"
#include "engine/checkouts/repos/refs.h"
#include "engine/checkouts/repos/repo_error.h"
#include "engine/checkouts/repos/worktree_settings.h"
#include "engine/checkouts/repos/worktree_steps.h"
#include "util/async_mutex.h"
#include "util/blocking.h"
#include "util/git_name.h"
#include "util/private_files.h"
#include "util/utf8.h"

namespace rovedizi::repos {
namespace fs = std::filesystem;
using engine::EngineError;

namespace {

constexpr std::array<std::string_view, 16> kAdjectives = {
    "swift", "calm", "bright", "bold",  "keen",   "brave", "clever", "lucky",
    "quiet", "warm", "cool",   "sharp", "gentle", "vivid", "amber",  "cobalt"};
constexpr std::array<std::string_view, 16> kNouns = {
    "otter", "harbor", "falcon", "cedar",  "meadow", "rovedizi", "delta",  "ember",
    "lynx",  "maple",  "onyx",   "quartz", "raven",  "summit",   "willow", "aspen"};
constexpr std::uint64_t kSeedStep = 2654435769u;

// `git worktree add` is not safe twice at once in one repository: one run can read the
// administrative folder of a worktree the other is still writing and fail ("failed to read
// .git/worktrees/<name>/commondir"). The adds to one repository wait for each other on this
// lock; the table keeps it only while an add holds or awaits it.
std::shared_ptr<util::AsyncMutex> adds_lock(const fs::path& repo,
                                            const boost::asio::any_io_executor& executor) {
  static std::mutex mutex;
  static std::map<fs::path, std::weak_ptr<util::AsyncMutex>> locks;
  std::lock_guard guard(mutex);
  std::erase_if(locks, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = locks[repo.lexically_normal()];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<util::AsyncMutex>(executor);
    slot = lock;
  }
  return lock;
}

// Folders picked by allocations still in flight in this process.
struct Reservations {
  std::mutex mutex;
  std::set<fs::path> held;
};

Reservations& reservations() {
  static Reservations table;
  return table;
}

// Releases a picked folder when the allocation that picked it ends, however it ends.
class Reservation {
 public:
  Reservation() = default;
  explicit Reservation(fs::path folder) : folder_(std::move(folder)) {}
  Reservation(Reservation&& other) noexcept : folder_(std::exchange(other.folder_, {})) {}
  Reservation& operator=(Reservation&& other) noexcept {
    release();
    folder_ = std::exchange(other.folder_, {});
    return *this;
  }
  ~Reservation() { release(); }

 private:
  void release() {
    if (folder_.empty()) return;
    std::lock_guard lock(reservations().mutex);
    reservations().held.erase(folder_);
    folder_.clear();
  }
  fs::path folder_;
};

struct Picked {
  std::string name;
  fs::path folder;
};

// Tries up to 50 names; the first free one is reserved before the table's lock is released,
// so a concurrent allocation skips it. Blocking (one status query per try).
std::optional<Picked> pick_name(const fs::path& parent,
                                const std::unordered_set<std::string>& branches,
                                const SeedClock& clock) {
  auto& table = reservations();
  std::lock_guard lock(table.mutex);
  for (int t = 0; t < kWorktreeNameTries; ++t) {
    std::uint64_t n = clock().value_or(static_cast<std::uint64_t>(t));
    std::string name = worktree_name_for_seed(n + static_cast<std::uint64_t>(t) * kSeedStep);
    fs::path folder = parent / name;
    std::error_code ec;
    (void)fs::symlink_status(folder, ec);
    bool exists = !ec;
    if (exists || table.held.contains(folder) || branches.contains("rovedizi/" + name)) continue;
    table.held.insert(folder);
    return Picked{std::move(name), std::move(folder)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> wall_clock_nanos() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return static_cast<std::uint64_t>(nanos % 1'000'000'000);
}

std::string worktree_name_for_seed(std::uint64_t seed) {
  return std::string(kAdjectives[seed % 16]) + "-" + std::string(kNouns[(seed / 31) % 16]);
}

boost::asio::awaitable<std::expected<CreatedWorktree, EngineError>> create_worktree(
    RepoContext context, std::string repo_path, std::string base, SeedClock clock) {
  if (!clock) clock = wall_clock_nanos;
  // Refused before git runs: git hands the base on to its own `git branch` without "--", where
  // "-m" or "-c" would rename or copy the checked-out branch.
  if (auto fault = util::git_name_fault(base)) {
    co_return std::unexpected(
        EngineError::from(RepoError::refused_name("create a worktree from", base, *fault)));
  }
  const fs::path repo(repo_path);
  const std::string folder_name = last_component_or(repo, "repo");
  // An absolute root: git runs in the repository, so a relative root would name another place
  // there than it names here.
  const fs::path root = absolute_path(lossy_path(effective_root(*context.worktree_settings)));
  const fs::path parent = root / folder_name;

  auto inside = [root, repo, folder_name] {
    // The root may not exist yet: its deepest existing folder is resolved and the rest kept,
    // so a root that will be created inside the repository is caught as well.
    std::error_code ec;
    fs::path canonical_root = fs::weakly_canonical(root, ec);
    if (ec) return false;
    fs::path canonical_repo = fs::canonical(repo, ec);
    if (ec) return false;
    return path_starts_with(canonical_root / folder_name, canonical_repo);
  };
  if (co_await util::run_blocking(std::move(inside))) {
    co_return std::unexpected(EngineError::from(
        RepoError::of(RepoError::Kind::WorktreesInsideRepository, folder_name, repo_path)));
  }

  // git is given the commit the base names, never the caller's text.
  std::optional<std::string> start;
  // A remote branch as the base stays the new branch's upstream, as git sets it up when it is
  // given that branch's name.
  std::optional<std::string> upstream;
  if (!base.empty()) {
    auto resolved = co_await resolve_commit(repo, base);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    start = std::move(*resolved);
    auto named = co_await git_at(repo, "rev-parse", "--symbolic-full-name", "--verify", "--quiet",
                                 "--end-of-options", base);
    if (named) {
      std::string full(util::trim(*named));
      if (full.starts_with("refs/remotes/") && full.find('\n') == std::string::npos)
        upstream = std::move(full);
    }
  }

  std::unordered_set<std::string> branches;
  if (auto names = co_await list_refs(repo)) branches.insert(names->begin(), names->end());

  auto pick = [parent, branches = std::move(branches), clock] {
    return pick_name(parent, branches, clock);
  };
  std::optional<Picked> picked = co_await util::run_blocking(std::move(pick));
  if (!picked)
    co_return std::unexpected(EngineError::from(RepoError::of(RepoError::Kind::NoWorktreeName)));
  Reservation reservation(picked->folder);

  // The new folders' entries are flushed as they are made; the worktree's own is flushed with
  // its file system below.
  auto make_parent = [parent]() -> std::optional<std::error_code> {
    if (auto made = util::create_private_dirs_synced(parent); !made) return made.error();
    return std::nullopt;
  };
  if (auto failed = co_await util::run_blocking(std::move(make_parent))) {
    co_return std::unexpected(EngineError::io(*failed));
  }

  const std::string branch = "rovedizi/" + picked->name;
  const std::string folder = lossy_path(picked->folder);
  // The branch starts at a commit named by its id, which the note below records: a start
  // after a kill deletes the branch of an unfinished worktree only while it still points there.
  if (!start) {
    if (auto head = co_await resolve_commit(repo, "HEAD")) start = std::move(*head);
  }
  const WorktreeStep step{WorktreeStep::Kind::Create, repo_path, folder, branch,
                          start.value_or(std::string())};
  auto noting = [data_dir = context.data_dir, step] { return note_worktree_step(data_dir, step); };
  auto noted = co_await util::run_blocking(std::move(noting));
  if (!noted) co_return std::unexpected(EngineError::io(noted.error()));
  auto clear_note = [note = *noted] { clear_worktree_step(note); };
  const auto executor = co_await boost::asio::this_coro::executor;
  auto adds = adds_lock(repo, executor);
  auto locking = adds->lock();
  auto adding = co_await std::move(locking);
  // "--" ends the options: the folder cannot become one. The start is an object id.
  GitText added;
  if (!start) {
    added = co_await git_at(repo, "worktree", "add", "-b", branch, "--", folder);
  } else {
    added = co_await git_at(repo, "worktree", "add", "-b", branch, "--", folder, *start);
  }
  if (!added) {
    // git may have made the branch, and part of the worktree, before it failed.
    co_await settle_worktree_step(context, step);
    adding.unlock();
    co_await util::run_blocking(clear_note);
    co_return std::unexpected(std::move(added.error()));
  }
  adding.unlock();
  if (upstream) {
    auto tracked = co_await git_at(repo, "branch", "--set-upstream-to=" + *upstream, "--", branch);
    if (!tracked)
      spdlog::warn("worktree: could not track {} from {}: {}", *upstream, branch,
                   to_string(tracked.error()));
  }

  // The answer promises the worktree: the branch, git's administrative folder, the checkout
  // and its `.git` file are on disk before it.
  std::vector<fs::path> written(1, picked->folder);
  auto flushing = flush_repository(repo, std::move(written));
  auto flushed = co_await std::move(flushing);
  // The worktree is whole, with its branch: nothing is left for a start to settle.
  co_await util::run_blocking(clear_note);
  if (!flushed) co_return std::unexpected(EngineError::io(flushed.error()));
  auto checkout = co_await resolve_checkout(context.device_id, picked->folder);
  if (!checkout) co_return std::unexpected(std::move(checkout.error()));
  co_return CreatedWorktree{repo_path, folder, branch, picked->name, std::move(*checkout)};
}

}  // namespace rovedizi::repos

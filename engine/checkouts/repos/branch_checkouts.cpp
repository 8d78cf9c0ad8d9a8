#include "engine/checkouts/repos/branch_checkouts.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include <spdlog/spdlog.h>

#include "engine/checkouts/repos/checkout.h"
#include "engine/checkouts/repos/git_command.h"
#include "engine/checkouts/repos/names.h"
#include "engine/checkouts/repos/refs.h"
#include "engine/checkouts/repos/worker.h"
#include "engine/checkouts/repos/worktree_settings.h"
#include "engine/checkouts/repos/worktree_steps.h"
#include "util/atomic_file.h"
#include "util/blocking.h"
#include "util/git_name.h"
#include "util/same_path.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace rovedizi::repos {
namespace fs = std::filesystem;
using engine::EngineError;

namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

std::vector<fs::path> paths_of(std::string_view nul_separated) {
  std::vector<fs::path> paths;
  for (std::string_view piece : split(nul_separated, '\0')) {
    if (piece.starts_with("worktree ")) paths.emplace_back(piece.substr(9));
  }
  return paths;
}

std::optional<fs::path> canonical_of(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical;
}

// What the removal may do with a folder, decided before git touches it.
struct RemovalPlan {
  bool exists = false;
  bool registered = false;  // one of the repository's linked worktrees
  bool may_delete = false;  // deletable by hand when git refuses
};

// A folder is deleted by hand only when it has the shape of a linked worktree (a `.git` file),
// is not the repository itself, and belongs to this repository: registered with it, its `.git`
// file naming this repository which records it back, or (when that file names nothing readable,
// or this repository without a record of it) lying under this repository's folder of the
// worktree root. Blocking.
RemovalPlan plan_removal(const fs::path& folder, const fs::path& repo, const fs::path& root,
                         const std::string& repo_folder_name,
                         const std::vector<fs::path>& worktrees) {
  RemovalPlan plan;
  std::error_code ec;
  plan.exists = fs::exists(folder, ec);
  if (!plan.exists) return plan;
  auto canonical_folder = canonical_of(folder);
  auto canonical_repo = canonical_of(repo);
  if (!canonical_folder || !canonical_repo) return plan;
  for (std::size_t i = 1; i < worktrees.size(); ++i) {
    if (auto listed = canonical_of(worktrees[i]); listed && *listed == *canonical_folder) {
      plan.registered = true;
    }
  }
  if (fs::symlink_status(folder / ".git", ec).type() != fs::file_type::regular) return plan;
  if (*canonical_folder == *canonical_repo) return plan;
  bool belongs = plan.registered;
  const auto main = worktree_main_repo(folder);
  const auto canonical_main = main ? canonical_of(*main) : std::nullopt;
  const bool names_this = canonical_main && *canonical_main == *canonical_repo;
  if (!belongs && (!main || names_this)) {
    // Its `.git` file names this repository and the repository's record of it names it back;
    // else (a record git has lost, a file naming nothing readable) it must lie under this
    // repository's folder of the worktree root.
    if (names_this && worktree_recorded_back(folder)) {
      belongs = true;
    } else if (auto canonical_root = canonical_of(root)) {
      // Where the entry itself lies: a link is placed where it is, not where it leads (only
      // the link is removed).
      fs::path entry = folder.lexically_normal();
      if (entry.filename().empty()) entry = entry.parent_path();
      const auto parent = canonical_of(entry.parent_path());
      const fs::path placed = parent ? *parent / entry.filename() : *canonical_folder;
      fs::path own = *canonical_root / repo_folder_name;
      belongs = path_starts_with(placed, own) && !util::same_path_components(placed, own);
    }
  }
  plan.may_delete = belongs;
  return plan;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_worktree_branches(
    std::string_view porcelain) {
  std::vector<std::pair<std::string, std::string>> mapped;
  std::optional<std::string> path;  // the current record's path, until its branch uses it
  bool first = true;
  for (std::string_view raw : split(porcelain, '\n')) {
    std::string_view line = util::trim(raw);
    if (line.starts_with("worktree ")) {
      path = first ? std::nullopt : std::optional<std::string>(line.substr(9));
      first = false;
    } else if (line.starts_with("branch refs/heads/") && path) {
      std::string name(line.substr(18));
      auto same = [&](const auto& entry) { return entry.first == name; };
      mapped.erase(std::remove_if(mapped.begin(), mapped.end(), same), mapped.end());
      mapped.emplace_back(std::move(name), std::move(*path));
      path.reset();
    }
  }
  return mapped;
}

boost::asio::awaitable<std::expected<std::vector<rpc_types::BranchEntry>, EngineError>>
list_branch_checkouts(fs::path repo) {
  auto names = co_await list_refs(repo);
  if (!names) co_return std::unexpected(std::move(names.error()));
  auto current = co_await current_branch(repo);
  auto listed = co_await git_at(repo, "worktree", "list", "--porcelain");
  std::map<std::string, std::string> held;
  if (listed) {
    for (auto& [branch, path] : parse_worktree_branches(*listed)) held[branch] = path;
  }
  std::vector<rpc_types::BranchEntry> entries;
  for (auto& name : *names) {
    rpc_types::BranchEntry entry;
    entry.current = current && *current == name;
    if (auto it = held.find(name); it != held.end()) entry.worktreePath = it->second;
    entry.name = std::move(name);
    entries.push_back(std::move(entry));
  }
  co_return entries;
}

boost::asio::awaitable<std::vector<fs::path>> list_worktree_paths(fs::path repo) {
  auto listed = co_await git_at(repo, "worktree", "list", "--porcelain", "-z");
  if (listed) co_return paths_of(*listed);
  auto lines = co_await git_at(repo, "worktree", "list", "--porcelain");
  if (!lines) co_return std::vector<fs::path>{};
  std::replace(lines->begin(), lines->end(), '\n', '\0');
  co_return paths_of(*lines);
}

namespace {

// Who the backup commits are made by, whatever the user's own git configuration holds.
void backup_identity(GitRunOptions& options) {
  for (const char* role : {"AUTHOR", "COMMITTER"}) {
    options.env.emplace_back(std::string("GIT_") + role + "_NAME", "Rovedizi");
    options.env.emplace_back(std::string("GIT_") + role + "_EMAIL", "rovedizi@localhost");
  }
}

// The backup's objects and ref are flushed by git as it writes them (before each rename).
void durable_writes(GitRunOptions& options) {
  options.env.emplace_back("GIT_CONFIG_COUNT", "2");
  options.env.emplace_back("GIT_CONFIG_KEY_0", "core.fsync");
  options.env.emplace_back("GIT_CONFIG_VALUE_0", "loose-object,reference");
  options.env.emplace_back("GIT_CONFIG_KEY_1", "core.fsyncMethod");
  options.env.emplace_back("GIT_CONFIG_VALUE_1", "fsync");
}

// run_git with options and a fixed argument list; not a coroutine, like git_at.
template <class... Args>
boost::asio::awaitable<GitText> git_with_at(fs::path dir, GitRunOptions options,
                                            const Args&... args) {
  std::vector<std::string> list{std::string(args)...};
  return run_git(std::move(list), std::move(dir), std::move(options));
}

}  // namespace

std::string_view to_text(RemoveWorktreeError error) {
  switch (error) {
    case RemoveWorktreeError::BackupNotMade:
      return "The worktree's work could not be backed up, so nothing was removed";
  }
  return "The worktree could not be removed";
}

boost::asio::awaitable<std::expected<std::optional<std::string>, RemoveWorktreeError>>
keep_discarded_work(fs::path repo, fs::path folder, std::string branch) {
  using Kept = std::expected<std::optional<std::string>, RemoveWorktreeError>;
  const auto not_made = std::unexpected(RemoveWorktreeError::BackupNotMade);
  auto tip = co_await git_at(folder, "rev-parse", "--verify", "--quiet", "HEAD^{commit}");
  if (!tip || !util::is_git_object_id(*tip)) co_return Kept(std::nullopt);
  auto status = co_await git_at(folder, "status", "--porcelain", "--untracked-files=all");
  const bool dirty = !status || !status->empty();
  // Commits of the branch that no other branch and no remote holds (an exclusion applied to
  // --branches names the branch without refs/heads/).
  auto own = co_await git_at(repo, "rev-list", "--max-count=1", *tip, "--not",
                             "--exclude=" + branch, "--branches", "--remotes");
  const bool unique = !own || !own->empty();
  if (!dirty && !unique) co_return Kept(std::nullopt);

  const std::string ref = std::string(kDiscardedRefPrefix) + branch;
  std::string tree = *tip + "^{tree}";
  if (dirty) {
    // The dirty tree, through an index of its own: the worktree's index stays as it was.
    const fs::path index = fs::temp_directory_path() / ("rovedizi-discard-" + util::new_uuid());
    GitRunOptions with_index;
    with_index.env.emplace_back("GIT_INDEX_FILE", index.string());
    durable_writes(with_index);
    auto read = co_await git_with_at(folder, with_index, "read-tree", *tip);
    GitText added = read;
    if (read) added = co_await git_with_at(folder, with_index, "add", "-A", "--", ".");
    GitText written = added;
    if (added) written = co_await git_with_at(folder, with_index, "write-tree");
    std::error_code ignored;
    fs::remove(index, ignored);
    if (!written) {
      spdlog::warn("worktree: could not keep the discarded changes of {}: {}", branch,
                   engine::to_string(written.error()));
      co_return not_made;
    }
    tree = *written;
  }
  const std::string message = "Work discarded with the worktree of " + branch;
  GitRunOptions as_engine;
  backup_identity(as_engine);
  durable_writes(as_engine);
  // An earlier backup under the same name stays reachable from the new one.
  auto earlier = co_await git_at(repo, "rev-parse", "--verify", "--quiet", ref + "^{commit}");
  GitText made;
  if (earlier && util::is_git_object_id(*earlier)) {
    made = co_await git_with_at(repo, as_engine, "commit-tree", tree, "-p", *tip, "-p", *earlier,
                                "-m", message);
  } else {
    made = co_await git_with_at(repo, as_engine, "commit-tree", tree, "-p", *tip, "-m", message);
  }
  if (!made || !util::is_git_object_id(*made)) {
    spdlog::warn("worktree: could not keep the discarded work of {}", branch);
    co_return not_made;
  }
  GitRunOptions durable;
  durable_writes(durable);
  auto kept =
      co_await git_with_at(repo, durable, "update-ref", "-m", "discarded worktree", ref, *made);
  if (!kept) {
    spdlog::warn("worktree: could not keep the discarded work of {} under {}: {}", branch, ref,
                 engine::to_string(kept.error()));
    co_return not_made;
  }
  // The renames that put the backup's objects and ref in place are on disk too.
  auto flushing = flush_repository(repo, std::vector<fs::path>());
  auto synced = co_await std::move(flushing);
  if (!synced) {
    spdlog::warn("worktree: could not flush the discarded work of {} to disk: {}", branch,
                 synced.error().message());
    co_return not_made;
  }
  spdlog::info("worktree: kept the discarded work of {} under {}", branch, ref);
  co_return Kept(ref);
}

boost::asio::awaitable<std::size_t> prune_discarded_work(fs::path repo,
                                                         std::chrono::system_clock::time_point now,
                                                         std::chrono::hours keep) {
  auto listed = co_await git_at(repo, "for-each-ref", "--format=%(committerdate:unix) %(refname)",
                                std::string(kDiscardedRefPrefix));
  if (!listed) co_return 0;
  const auto oldest =
      std::chrono::duration_cast<std::chrono::seconds>((now - keep).time_since_epoch()).count();
  std::size_t pruned = 0;
  for (std::string_view line : split(*listed, '\n')) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    std::int64_t made = 0;
    const auto digits = line.substr(0, space);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), made);
    const std::string ref(line.substr(space + 1));
    if (ec != std::errc() || end != digits.data() + digits.size() || made >= oldest ||
        !ref.starts_with(kDiscardedRefPrefix))
      continue;
    if (co_await git_at(repo, "update-ref", "-d", ref)) {
      spdlog::info("worktree: dropped the discarded work kept under {}", ref);
      ++pruned;
    }
  }
  co_return pruned;
}

boost::asio::awaitable<std::expected<void, RemoveWorktreeError>> remove_worktree(
    RepoContext context, fs::path repo, std::string worktree_path) {
  // A relative path would name one folder for git (in the repository) and another here.
  if (!worktree_path.starts_with('/')) {
    co_await git_at(repo, "worktree", "prune");
    co_return std::expected<void, RemoveWorktreeError>{};
  }
  const fs::path folder(worktree_path);
  auto worktrees = co_await list_worktree_paths(repo);
  auto plan_job = [folder, repo, root = effective_root(*context.worktree_settings),
                   name = last_component_or(repo, "repo"),
                   worktrees] { return plan_removal(folder, repo, root, name, worktrees); };
  RemovalPlan plan = co_await util::run_blocking(std::move(plan_job));

  std::string branch;
  bool removed = false;
  std::optional<fs::path> note;
  // Runs while the removal waits on it, so it reads `note` as it is by then.
  auto clear_note = [&note] {
    if (note) clear_worktree_step(*note);
  };
  if (plan.exists) {
    if (auto current = co_await current_branch(folder)) branch = std::move(*current);
    // Noted before anything goes, so that a start after a kill finishes the removal, the
    // engine's branch included.
    auto noting = [data_dir = context.data_dir,
                   step = WorktreeStep{
                       WorktreeStep::Kind::Remove, lossy_path(repo), worktree_path, branch, {}}] {
      return note_worktree_step(data_dir, step);
    };
    if (auto noted = co_await util::run_blocking(std::move(noting))) {
      note = std::move(*noted);
    } else {
      spdlog::warn("worktree: could not note the removal of {}: {}", worktree_path,
                   noted.error().message());
    }
    // Nothing is lost with the worktree: its changes and the branch's own commits are kept, or
    // it stays.
    if (branch.starts_with("rovedizi/")) {
      auto keeping = keep_discarded_work(repo, folder, branch);
      auto kept = co_await std::move(keeping);
      if (!kept) {
        co_await util::run_blocking(clear_note);
        co_return std::unexpected(kept.error());
      }
    }
    auto git_removed = co_await git_at(repo, "worktree", "remove", "--force", "--", worktree_path);
    removed = git_removed.has_value();
    if (!removed && plan.may_delete) {
      // remove_all deletes a link itself and never descends through one.
      auto wipe = [folder] {
        std::error_code ec;
        fs::remove_all(folder, ec);
      };
      co_await util::run_blocking(std::move(wipe));
      removed = true;
    }
  }
  co_await git_at(repo, "worktree", "prune");
  // Only the branch of a worktree of this repository: the branch a foreign folder has checked
  // out must not cost this repository a branch of the same name.
  if (removed && branch.starts_with("rovedizi/")) {
    co_await git_at(repo, "branch", "-D", "--", branch);
  }
  // The removed folders, the pruned administrative folder and the deleted branch stay so after
  // a power loss.
  std::vector<fs::path> emptied(1, folder.parent_path());
  auto flushing = flush_repository(repo, std::move(emptied));
  if (auto flushed = co_await std::move(flushing); !flushed) {
    spdlog::warn("worktree: could not flush the removal of {} to disk: {}", worktree_path,
                 flushed.error().message());
  }
  co_await util::run_blocking(clear_note);
  co_return std::expected<void, RemoveWorktreeError>{};
}

boost::asio::awaitable<std::expected<void, std::error_code>> flush_repository(
    fs::path repo, std::vector<fs::path> folders) {
  auto common = co_await git_at(repo, "rev-parse", "--path-format=absolute", "--git-common-dir");
  folders.insert(folders.begin(), common ? fs::path(*common) : repo);
  auto sync_job = [folders]() -> std::expected<void, std::error_code> {
    for (const auto& folder : folders) {
      if (auto synced = util::sync_file_system(folder); !synced) return synced;
    }
    return {};
  };
  co_return co_await util::run_blocking(std::move(sync_job));
}

std::optional<fs::path> authorize_checkout_paths(const fs::path& candidate, const fs::path& repo,
                                                 const std::vector<fs::path>& worktrees) {
  auto canonical = canonical_of(candidate);
  if (!canonical) return std::nullopt;
  std::vector<fs::path> allowed{repo};
  allowed.insert(allowed.end(), worktrees.begin(), worktrees.end());
  for (const auto& path : allowed) {
    if (auto resolved = canonical_of(path);
        resolved && util::same_path_components(*resolved, *canonical)) {
      return canonical;
    }
  }
  return std::nullopt;
}

boost::asio::awaitable<std::optional<fs::path>> check_checkout_on_worker(fs::path candidate,
                                                                         fs::path repo) {
  auto worktrees = co_await list_worktree_paths(repo);
  std::function<std::optional<fs::path>()> compare = [candidate, repo, worktrees] {
    return authorize_checkout_paths(candidate, repo, worktrees);
  };
  auto answer =
      co_await run_on_worker(WorkerPlace{"checkout-auth"}, std::move(compare), std::nullopt);
  if (!answer) co_return std::nullopt;
  co_return std::move(*answer);
}

}  // namespace rovedizi::repos

#include "engine/checkouts/repos/worktree_steps.h"

#include <optional>
#include <string_view>

#include <spdlog/spdlog.h>
#include <boost/json.hpp>

#include "engine/checkouts/repos/branch_checkouts.h"
#include "engine/checkouts/repos/checkout.h"
#include "engine/checkouts/repos/git_command.h"
#include "util/atomic_file.h"
#include "util/blocking.h"
#include "util/git_name.h"
#include "util/json_depth.h"
#include "util/json_fields.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/private_files.h"
#include "util/read_file.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace rovedizi::repos {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::string_view kCreateWord = "create";
constexpr std::string_view kRemoveWord = "remove";
constexpr std::string_view kBranchPrefix = "rovedizi/";

std::string note_text(const WorktreeStep& step) {
  json::object note;
  note["kind"] = step.kind == WorktreeStep::Kind::Create ? kCreateWord : kRemoveWord;
  note["repoPath"] = step.repo;
  note["folder"] = step.folder;
  note["branch"] = step.branch;
  note["start"] = step.start;
  return util::json_compact(note) + "\n";
}

std::optional<WorktreeStep> read_note(std::string_view text) {
  auto value = util::json_parse(text, util::kStoredJsonRead);
  if (!value || !value->is_object()) return std::nullopt;
  const auto& note = value->as_object();
  using util::json_fields::string_if_present;
  auto kind = string_if_present(note, "kind");
  auto repo = string_if_present(note, "repoPath");
  auto folder = string_if_present(note, "folder");
  auto branch = string_if_present(note, "branch");
  auto start = string_if_present(note, "start");
  if (!kind || !repo || !folder || !branch || !start) return std::nullopt;
  if (*kind != kCreateWord && *kind != kRemoveWord) return std::nullopt;
  // Only absolute folders: git runs in the repository, where a relative one names another place.
  if (!repo->starts_with('/') || !folder->starts_with('/')) return std::nullopt;
  WorktreeStep step;
  step.kind = *kind == kCreateWord ? WorktreeStep::Kind::Create : WorktreeStep::Kind::Remove;
  step.repo = std::move(*repo);
  step.folder = std::move(*folder);
  step.branch = std::move(*branch);
  step.start = std::move(*start);
  return step;
}

// One worktree of git's porcelain list.
struct ListedWorktree {
  fs::path path;
  std::string branch;  // "refs/heads/..." or empty (detached, bare)
  bool locked = false;
};

std::vector<ListedWorktree> parse_listing(std::string_view listing) {
  std::vector<ListedWorktree> listed;
  std::size_t at = 0;
  while (at < listing.size()) {
    std::size_t end = listing.find('\0', at);
    if (end == std::string_view::npos) end = listing.size();
    const std::string_view line = listing.substr(at, end - at);
    at = end + 1;
    if (line.starts_with("worktree ")) {
      listed.push_back(ListedWorktree{fs::path(std::string(line.substr(9))), {}, false});
    } else if (listed.empty()) {
      continue;
    } else if (line.starts_with("branch ")) {
      listed.back().branch = std::string(line.substr(7));
    } else if (line == "locked" || line.starts_with("locked ")) {
      listed.back().locked = true;
    }
  }
  return listed;
}

// The repository's worktrees; none when git cannot list them.
boost::asio::awaitable<std::optional<std::vector<ListedWorktree>>> listed_worktrees(fs::path repo) {
  auto listed = co_await git_at(repo, "worktree", "list", "--porcelain", "-z");
  if (!listed) co_return std::nullopt;
  co_return parse_listing(*listed);
}

bool same_folder(const fs::path& a, const fs::path& b) {
  if (a.lexically_normal() == b.lexically_normal()) return true;
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

const ListedWorktree* listed_at(const std::vector<ListedWorktree>& listed, const fs::path& folder) {
  for (std::size_t i = 1; i < listed.size(); ++i) {
    if (same_folder(listed[i].path, folder)) return &listed[i];
  }
  return nullptr;
}

bool checked_out(const std::vector<ListedWorktree>& listed, const std::string& branch) {
  for (const auto& worktree : listed) {
    if (worktree.branch == "refs/heads/" + branch) return true;
  }
  return false;
}

// The same place, also where one of the two is written through links; neither need exist.
bool same_place(const fs::path& a, const fs::path& b) {
  if (a.lexically_normal() == b.lexically_normal()) return true;
  std::error_code ec;
  const fs::path real_a = fs::weakly_canonical(a, ec);
  if (ec) return false;
  const fs::path real_b = fs::weakly_canonical(b, ec);
  return !ec && real_a == real_b;
}

// Takes away the half-made worktree at `folder`: the folder, when it holds nothing but what git
// began there (a `.git` file, or nothing yet), and git's records whose gitdir names it, locked
// or not. Blocking.
void take_away_half_made(const fs::path& folder, const std::optional<fs::path>& common) {
  std::error_code ec;
  const auto status = fs::symlink_status(folder, ec);
  if (!ec && status.type() == fs::file_type::directory) {
    const auto dot_git = fs::symlink_status(folder / ".git", ec).type();
    const bool empty = fs::is_empty(folder, ec) && !ec;
    if (dot_git == fs::file_type::regular || empty) {
      fs::remove_all(folder, ec);
      if (ec) spdlog::warn("worktree: could not remove {}: {}", folder.string(), ec.message());
    }
  }
  if (!common) return;
  const fs::path records = *common / "worktrees";
  for (const auto& entry : fs::directory_iterator(records, ec)) {
    auto named = util::read_file(entry.path() / "gitdir");
    if (!named) continue;
    const fs::path gitdir(std::string(util::trim(*named)));
    if (gitdir.filename() != ".git" || !same_place(gitdir.parent_path(), folder)) continue;
    std::error_code removed;
    fs::remove_all(entry.path(), removed);
    if (removed)
      spdlog::warn("worktree: could not remove git's record {}: {}", entry.path().string(),
                   removed.message());
  }
}

boost::asio::awaitable<void> undo_create(WorktreeStep step) {
  const fs::path repo(step.repo);
  const fs::path folder(step.folder);
  auto places = co_await repository_folders(repo);
  std::optional<fs::path> common;
  if (places) common = places->common_dir;
  auto clearing = [folder, common] { take_away_half_made(folder, common); };
  co_await util::run_blocking(std::move(clearing));
  co_await git_at(repo, "worktree", "prune");
  if (step.start.empty() || !step.branch.starts_with(kBranchPrefix) ||
      util::git_name_fault(step.branch))
    co_return;
  auto listed = co_await listed_worktrees(repo);
  if (!listed || checked_out(*listed, step.branch)) co_return;
  // Deleted only while it still points where it was made: one moved on since is somebody's work.
  auto deleted = co_await git_at(repo, "update-ref", "-d", "refs/heads/" + step.branch, step.start);
  if (deleted) spdlog::info("worktree: undid the unfinished worktree {}", step.folder);
}

boost::asio::awaitable<void> finish_remove(RepoContext context, WorktreeStep step) {
  const fs::path repo(step.repo);
  const fs::path folder(step.folder);
  auto listed = co_await listed_worktrees(repo);
  std::error_code ec;
  const bool there = fs::exists(folder, ec);
  if (listed && listed_at(*listed, folder) && there) {
    auto removing = remove_worktree(context, repo, step.folder);
    co_await std::move(removing);
  } else {
    co_await git_at(repo, "worktree", "prune");
  }
  if (!step.branch.starts_with(kBranchPrefix) || util::git_name_fault(step.branch)) co_return;
  listed = co_await listed_worktrees(repo);
  if (!listed || checked_out(*listed, step.branch)) co_return;
  const std::string ref = "refs/heads/" + step.branch;
  auto tip = co_await git_at(repo, "rev-parse", "--verify", "--quiet", ref + "^{commit}");
  if (!tip || !util::is_git_object_id(*tip)) co_return;
  // Its commits are kept elsewhere: on another branch or a remote, or in the removal's backup.
  auto own = co_await git_at(repo, "rev-list", "--max-count=1", *tip, "--not",
                             "--exclude=" + step.branch, "--branches", "--remotes");
  bool kept = own && own->empty();
  if (!kept) {
    const std::string backup = std::string(kDiscardedRefPrefix) + step.branch;
    kept = co_await git_at(repo, "merge-base", "--is-ancestor", *tip, backup) ? true : false;
  }
  if (!kept) {
    spdlog::warn("worktree: kept the branch {} of a removed worktree: its work is nowhere else",
                 step.branch);
    co_return;
  }
  if (co_await git_at(repo, "update-ref", "-d", ref, *tip))
    spdlog::info("worktree: finished the removal of {}", step.folder);
}

}  // namespace

std::expected<fs::path, std::error_code> note_worktree_step(const fs::path& data_dir,
                                                            const WorktreeStep& step) {
  const fs::path folder = data_dir / kWorktreeStepsFolder;
  if (auto made = util::create_private_dirs_synced(folder); !made)
    return std::unexpected(made.error());
  const fs::path note = folder / (util::new_uuid() + ".json");
  if (auto written = util::write_file_atomic(note, note_text(step), 0600); !written)
    return std::unexpected(written.error());
  return note;
}

void clear_worktree_step(const fs::path& note) {
  std::error_code ec;
  fs::remove(note, ec);
  if (!ec) (void)util::sync_folder(note.parent_path());
  if (ec) spdlog::warn("worktree: could not remove the note {}: {}", note.string(), ec.message());
}

std::vector<std::pair<fs::path, WorktreeStep>> noted_worktree_steps(const fs::path& data_dir) {
  std::vector<std::pair<fs::path, WorktreeStep>> notes;
  const fs::path folder = data_dir / kWorktreeStepsFolder;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const fs::path path = entry.path();
    // A temporary a killed write left behind, or anything else that is no note.
    if (path.extension() != ".json" || path.filename().string().starts_with('.')) {
      std::error_code ignored;
      fs::remove(path, ignored);
      continue;
    }
    auto text = util::read_file(path);
    auto step = text ? read_note(*text) : std::nullopt;
    if (!step) {
      spdlog::warn("worktree: dropped the unreadable note {}", path.string());
      clear_worktree_step(path);
      continue;
    }
    notes.emplace_back(path, std::move(*step));
  }
  return notes;
}

boost::asio::awaitable<void> settle_worktree_step(RepoContext context, WorktreeStep step) {
  if (step.kind == WorktreeStep::Kind::Remove) {
    co_await finish_remove(std::move(context), std::move(step));
    co_return;
  }
  auto listed = co_await listed_worktrees(fs::path(step.repo));
  const ListedWorktree* made = listed ? listed_at(*listed, fs::path(step.folder)) : nullptr;
  std::error_code ec;
  if (made && !made->locked && made->branch == "refs/heads/" + step.branch &&
      fs::exists(fs::path(step.folder) / ".git", ec))
    co_return;
  co_await undo_create(std::move(step));
}

boost::asio::awaitable<std::size_t> settle_worktree_steps(
    RepoContext context, std::vector<std::pair<fs::path, WorktreeStep>> notes) {
  for (auto& [note, step] : notes) {
    co_await settle_worktree_step(context, step);
    auto clearing = [note] { clear_worktree_step(note); };
    co_await util::run_blocking(std::move(clearing));
  }
  spdlog::info("worktree: settled {} interrupted worktree steps", notes.size());
  co_return notes.size();
}

}  // namespace rovedizi::repos

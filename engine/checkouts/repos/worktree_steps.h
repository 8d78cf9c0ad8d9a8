#pragma once

// Notes of the worktree creations and removals in flight, so that a start after a kill finishes
// or undoes what one cut short and every "rovedizi/<name>" branch the engine made stays paired
// with its worktree. A note is written (flushed, in the data folder's "worktree-steps") before
// git changes anything and removed once the step is whole; the notes found at a start are the
// steps the previous run left unfinished.
//
// What a start does with them:
//   a creation whose worktree git lists whole (unlocked, on its branch, its folder there) is
//   finished as it is; any other is undone: its half-made folder, git's record of it and its
//   branch go, the branch only while it still points at the commit it was made at, so a branch
//   somebody has moved on since is never lost;
//   a removal is finished: a worktree still there is removed again (its work kept first, as
//   every removal keeps it), and the branch it was on, when it is one of the engine's, is
//   deleted once no worktree has it checked out and its commits are kept (another branch or a
//   remote holds them, or the removal's backup does).

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/checkouts/repos/repo_context.h"

namespace rovedizi::repos {

// The folder of the notes inside the data folder.
inline constexpr std::string_view kWorktreeStepsFolder = "worktree-steps";

struct WorktreeStep {
  enum class Kind { Create, Remove };
  Kind kind = Kind::Create;
  std::string repo;    // the repository folder, as the call named it
  std::string folder;  // the worktree's folder
  std::string branch;  // the branch made for it (Create) or checked out in it (Remove), or empty
  std::string start;   // Create: the commit the branch is made at; empty when unknown
  bool operator==(const WorktreeStep&) const = default;
};

// Writes the note of `step` and flushes it and its folder; its path. Blocking.
std::expected<std::filesystem::path, std::error_code> note_worktree_step(
    const std::filesystem::path& data_dir, const WorktreeStep& step);

// Removes a note once its step is whole. Blocking; a note that cannot be removed is logged.
void clear_worktree_step(const std::filesystem::path& note);

// The notes in the data folder with their steps; one that does not read is logged and removed.
// Blocking.
std::vector<std::pair<std::filesystem::path, WorktreeStep>> noted_worktree_steps(
    const std::filesystem::path& data_dir);

// Finishes or undoes one step as above. Never fails: what cannot be done stays.
boost::asio::awaitable<void> settle_worktree_step(RepoContext context, WorktreeStep step);

// Settles each of `notes` (as noted_worktree_steps gave them, read before any new step could be
// noted) and removes its note; how many there were. Logs "worktree: settled N interrupted
// worktree steps" when it is done.
boost::asio::awaitable<std::size_t> settle_worktree_steps(
    RepoContext context, std::vector<std::pair<std::filesystem::path, WorktreeStep>> notes);

}  // namespace rovedizi::repos

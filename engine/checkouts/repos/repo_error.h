#pragma once

// `RepoError`: the repository operations' own refusals and failures (a folder that is not there,
// a name git must not read, a worktree location that cannot be used), each a case with its fixed
// text; the path, name or revision a case names travels in its fields. git's own failures are
// `GitError` (git_command.h); a clone's failure without GitHub access is `CloneError`. Pure and
// thread-safe.

#include <string>
#include <string_view>
#include <system_error>

#include "engine/error/engine_error.h"
#include "util/git_name.h"

namespace rovedizi::repos {

inline constexpr std::string_view kNoHomeDir = "User home directory unavailable on this device";

struct RepoError {
  enum class Kind {
    RefusedName,            // "Refusing to <context> \"<subject>\": ..." (util::git_name_refusal)
    NoSuchCommit,           // "No commit is named \"<subject>\""
    NoSuchFolder,           // "No such folder: <subject>"
    NotARepository,         // "Not a git repository: <subject>"
    AlreadyExists,          // "Already exists: <subject>"
    InvalidRepositoryName,  // "Invalid repository name"
    WorktreesInsideRepository,  // worktrees of <subject> would land in the repository <context>
    NoWorktreeName,             // "Could not allocate a worktree name"
    FolderNotAbsolute,          // "Choose an absolute folder path on the selected device"
    FolderInsideGit,            // "Choose a folder outside Git's .git directory"
    LocationFromEnvironment,    // the worktree root is set by ROVEDIZI_WORKTREES_DIR
    NoWorktreeFolder,           // "Choose a worktree folder"
    FolderCheckTimedOut,        // "Worktree folder check timed out"
    FolderCheckFailed,          // "Worktree folder check failed"
    ProjectRootUnavailable,     // "Project root is unavailable"
    RepositoryUnavailable,      // "Worktree repository is unavailable"
    RepositoryOutsideSpace,     // "Worktree repository does not match project space"
    NoHomeDir,                  // "User home directory unavailable on this device" (kNoHomeDir)
    FolderAccessDenied,         // "Rovedizi doesn't have access to this folder on the device."
    FolderUnreadable,           // "could not read that folder: <os error>"
    ChatFolderNotMade,          // "could not create the chat's folder <subject>: <os error>"
  };
  Kind kind = Kind::NoSuchFolder;
  // The path, name or revision the case names, as lossy UTF-8 (RefusedName keeps the raw name).
  std::string subject;
  // RefusedName: the action refused; WorktreesInsideRepository: the repository's path.
  std::string context;
  // RefusedName: what is wrong with the name.
  util::GitNameFault fault = util::GitNameFault::LeadingDash;
  // FolderUnreadable, ChatFolderNotMade: the operating system's reason.
  std::error_code error;

  static RepoError of(Kind kind, std::string subject = {}, std::string context = {});
  static RepoError os(Kind kind, std::error_code error, std::string subject = {});
  static RepoError refused_name(std::string_view action, std::string_view name,
                                util::GitNameFault fault);
  bool operator==(const RepoError&) const = default;
};

// The fixed text of each case, with the case's fields.
std::string to_string(const RepoError& error);

// A clone that failed while GitHub could not be used: the clone's own error, and why GitHub was
// not usable.
struct CloneError {
  engine::EngineError error;
  std::string access_note;
};

// "<the clone's error> (no GitHub access: <note>)".
std::string to_string(const CloneError& error);

}  // namespace rovedizi::repos

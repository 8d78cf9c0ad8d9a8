/*
 * Builds the repository operations' error values and turns them into the text a user reads. The
 * factories fill the fields a case needs and leave the others at their defaults, and to_string
 * later picks its wording by kind and puts those fields into it. A kind and its fields therefore
 * have to agree: a field set for a kind that does not print it stays out of the text.
 */
#include "engine/checkouts/repos/repo_error.h"

#include <utility>

namespace rovedizi::repos {

RepoError RepoError::of(Kind kind, std::string subject, std::string context) {
  RepoError error;
  error.kind = kind;
  error.subject = std::move(subject);
  error.context = std::move(context);
  return error;
}

// The system's error stays a code until to_string asks it for its message, so callers and tests
// can still compare it.
RepoError RepoError::os(Kind kind, std::error_code error, std::string subject) {
  RepoError made = of(kind, std::move(subject));
  made.error = error;
  return made;
}

RepoError RepoError::refused_name(std::string_view action, std::string_view name,
                                  util::GitNameFault fault) {
  // The two texts swap places: the name becomes the subject and the action becomes the context,
  // which is how to_string reads them back.
  RepoError error = of(Kind::RefusedName, std::string(name), std::string(action));
  error.fault = fault;
  return error;
}

std::string to_string(const RepoError& error) {
  using Kind = RepoError::Kind;
  // There is no default case, so a compiler that checks enum switches can point out a new kind
  // without a text. The return after the switch serves a value outside the enum.
  switch (error.kind) {
    case Kind::RefusedName:
      return util::git_name_refusal(error.context, error.subject, error.fault);
    case Kind::NoSuchCommit:
      return "No commit is named \"" + error.subject + "\"";
    case Kind::NoSuchFolder:
      return "No such folder: " + error.subject;
    case Kind::NotARepository:
      return "Not a git repository: " + error.subject;
    case Kind::AlreadyExists:
      return "Already exists: " + error.subject;
    case Kind::InvalidRepositoryName:
      return "Invalid repository name";
    // The subject is whose worktrees they are and the context is the repository's path; swapped,
    // the sentence would still build but mislead.
    case Kind::WorktreesInsideRepository:
      return "Worktrees for " + error.subject + " would be created inside the repository at " +
             error.context + ". Choose a different worktree location in Settings.";
    case Kind::NoWorktreeName:
      return "Could not allocate a worktree name";
    case Kind::FolderNotAbsolute:
      return "Choose an absolute folder path on the selected device";
    case Kind::FolderInsideGit:
      return "Choose a folder outside Git's .git directory";
    case Kind::LocationFromEnvironment:
      return "Worktree location is controlled by ROVEDIZI_WORKTREES_DIR on this device";
    case Kind::NoWorktreeFolder:
      return "Choose a worktree folder";
    case Kind::FolderCheckTimedOut:
      return "Worktree folder check timed out";
    case Kind::FolderCheckFailed:
      return "Worktree folder check failed";
    case Kind::ProjectRootUnavailable:
      return "Project root is unavailable";
    case Kind::RepositoryUnavailable:
      return "Worktree repository is unavailable";
    case Kind::RepositoryOutsideSpace:
      return "Worktree repository does not match project space";
    case Kind::NoHomeDir:
      return std::string(kNoHomeDir);
    case Kind::FolderAccessDenied:
      return "Rovedizi doesn't have access to this folder on the device.";
    case Kind::FolderUnreadable:
      // Needs the code that RepoError::os sets; with RepoError::of alone the message would be that
      // of a zero code.
      return "could not read that folder: " + error.error.message();
    case Kind::ChatFolderNotMade:
      return "could not create the chat's folder " + error.subject + ": " + error.error.message();
  }
  return "Repository operation failed";
}

std::string to_string(const CloneError& error) {
  return engine::to_string(error.error) + " (no GitHub access: " + error.access_note + ")";
}

}  // namespace rovedizi::repos

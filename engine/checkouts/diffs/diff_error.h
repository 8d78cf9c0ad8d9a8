#pragma once

// `DiffError`: the diff code's own failures (a git run that failed, a request the diff refuses, a
// discard that would not be safe, a file side that cannot be read), each a case with its fixed
// text; the path, revision or reason a case names travels in its fields. Pure and thread-safe.

#include <string>
#include <string_view>
#include <system_error>

#include "engine/checkouts/repos/git_command.h"
#include "util/git_name.h"

namespace rovedizi::diff_sync {

struct DiffError {
  enum class Kind {
    GitNotStarted,        // "git spawn failed: <os error>"
    GitUnread,            // git's answer could not be read whole: the fault's own text
    GitStderr,            // "git: <trimmed standard error>"
    GitExited,            // "git exited <status>" (git failed silently)
    GitDiscardExited,     // "git discard failed (<status>)" (a discard run failed silently)
    NoMergeBase,          // "no merge base with <subject>"
    NoTurn,               // "no turn recorded"
    PathEscapes,          // "diff path escapes checkout"
    Missing,              // "<subject> required" (baseRef, chatId, commitSha)
    RefusedName,          // "Refusing to <context> \"<subject>\": ..." (util::git_name_refusal)
    IndexCopyFailed,      // "diff index copy failed"
    NoFirstCommit,        // "cannot discard changes before the first commit"
    PartialSnapshot,      // "cannot safely discard a partial diff snapshot"
    TreeChanged,          // "working tree changed since the confirmation was opened"
    StatusTruncated,      // "cannot safely discard a truncated working-tree status"
    NestedRepository,     // "cannot discard an untracked nested repository safely"
    DirectoryChange,      // "cannot discard submodule or directory changes safely"
    NotAllDiscarded,      // "some changes could not be discarded safely"
    CheckoutUnresolved,   // "canonical checkout: <os error>"
    FileMetadata,         // "read diff file metadata: <os error>"
    NotRegularFile,       // "diff source is not a regular checkout file"
    FileUnresolved,       // "canonical diff file: <os error>"
    SourceEscapes,        // "diff source escapes checkout"
    FileUnreadable,       // "read diff file: <os error>"
    CheckoutMismatch,     // "checkoutId does not match cwd"
    PathNotInDiff,        // "path is not part of diff snapshot"
    ChatNotFound,         // "chat not found"
    ChatElsewhere,        // "chat is not hosted by this device"
    ChatWithoutCheckout,  // "chat has no checkout"
    ChatCheckoutChanged,  // "chat checkout changed since the confirmation was opened"
    AgentActive,          // "an agent is active in this working tree"
    DiscardCancelled,     // "discard task failed: cancelled"
    DiscardNoService,     // "discard task failed: no service"
    DiscardStopping,      // "discard task failed: engine stopping"
    DiscardThrew,         // "discard task failed: <subject>" (what the task threw)
    // A turn snapshot:
    ObjectsUnknown,       // "git object directory unknown"
    TooManyUntracked,     // "too many untracked paths to snapshot"
    UntrackedWalkFailed,  // "untracked walk: <subject>"
    UntrackedStatFailed,  // "untracked stat: <subject>"
    NoDataDirectory,      // "turn snapshot store: no data directory"
    StoreNotMade,         // "turn snapshot store: <os error>"
    StepNotStarted,       // "<context> failed: <os error>" (context: "git add", ...)
    StepUnfinished,       // "<context> failed: <the read fault's own text>"
    StepFailed,           // "<context>: <trimmed standard error>"
    SnapshotStopping,     // "turn snapshot: engine stopping"
    SnapshotTimedOut,     // "turn snapshot timed out after <subject>s"
  };
  Kind kind = Kind::GitExited;
  // The revision, name, exit status or text the case names.
  std::string subject;
  // RefusedName: the action refused; StepNotStarted, StepUnfinished, StepFailed: the git step.
  std::string context;
  // RefusedName: what is wrong with the name.
  util::GitNameFault fault = util::GitNameFault::LeadingDash;
  // GitNotStarted, StoreNotMade, StepNotStarted and the file cases: the operating system's
  // reason.
  std::error_code error;
  // GitUnread, StepUnfinished: why git's answer could not be read.
  repos::GitRunFault run_fault;

  static DiffError of(Kind kind, std::string subject = {});
  static DiffError os(Kind kind, std::error_code error);
  static DiffError refused_name(std::string_view action, std::string_view name,
                                util::GitNameFault fault);
  // A finished git child that failed: its read fault, its standard error, or else `silent` with
  // its exit status.
  static DiffError git_failed(const repos::GitExit& exit, Kind silent);
  // A finished git child of the snapshot step `step` that failed: StepUnfinished with its read
  // fault, else StepFailed with its trimmed standard error.
  static DiffError step_failed(std::string_view step, const repos::GitExit& exit);
};

// The fixed text of each case, with the case's fields.
std::string to_string(const DiffError& error);

}  // namespace rovedizi::diff_sync

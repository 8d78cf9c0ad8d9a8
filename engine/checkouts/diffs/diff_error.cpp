/*
 * Builds `DiffError` values and turns them into the text a user sees. The factories fill only the
 * fields their case needs and leave the rest at their defaults; `to_string` later picks the fields
 * to read by `kind` alone. A kind and the fields its text uses therefore have to be kept in step
 * between the two halves. Failed git runs go through `git_failed` or `step_failed`, which choose
 * the kind from what the finished child left behind.
 */
#include "engine/checkouts/diffs/diff_error.h"

#include <utility>

namespace rovedizi::diff_sync {

// The base of the other factories. For kinds with a wholly fixed text the default empty subject is
// enough, as `to_string` does not read it.
DiffError DiffError::of(Kind kind, std::string subject) {
  DiffError error;
  error.kind = kind;
  error.subject = std::move(subject);
  return error;
}

// For the kinds whose text ends in the system's message. The subject stays empty, since those
// texts do not use it.
DiffError DiffError::os(Kind kind, std::error_code error) {
  DiffError made = of(kind);
  made.error = error;
  return made;
}

// The refused name travels as the subject and the action as the context; `to_string` hands them to
// `util::git_name_refusal` in the opposite order, action first.
DiffError DiffError::refused_name(std::string_view action, std::string_view name,
                                  util::GitNameFault fault) {
  DiffError error = of(Kind::RefusedName, std::string(name));
  error.context = std::string(action);
  error.fault = fault;
  return error;
}

// The order of the checks is the rule: a read fault first, then what git printed, then the bare
// exit status. `silent` lets the caller name the last case, so the same silent exit reads "git
// exited exit status: 1" under GitExited and "git discard failed (exit status: 1)" under
// GitDiscardExited.
DiffError DiffError::git_failed(const repos::GitExit& exit, Kind silent) {
  if (exit.fault) {
    // With a fault the standard error is left out, because the answer was not read whole and the
    // fault is the reason to report.
    DiffError error = of(Kind::GitUnread);
    error.run_fault = *exit.fault;
    return error;
  }
  std::string err = repos::lossy_trimmed(exit.err);
  // Tested after trimming, so standard error holding nothing but white space counts as silence.
  if (!err.empty()) return of(Kind::GitStderr, std::move(err));
  return of(silent, repos::exit_status_text(exit));
}

// Like `git_failed` a fault outranks standard error, but the step's name is kept in both cases and
// the exit status is not used.
DiffError DiffError::step_failed(std::string_view step, const repos::GitExit& exit) {
  DiffError error =
      exit.fault ? of(Kind::StepUnfinished) : of(Kind::StepFailed, repos::lossy_trimmed(exit.err));
  // `run_fault` is set only together with StepUnfinished, the kind whose text reads it.
  if (exit.fault) error.run_fault = *exit.fault;
  error.context = std::string(step);
  return error;
}

// The switch has no default, which lets a compiler that checks enum switches point out a newly
// added kind without a text.
std::string to_string(const DiffError& error) {
  using Kind = DiffError::Kind;
  switch (error.kind) {
    case Kind::GitNotStarted:
      return "git spawn failed: " + error.error.message();
    case Kind::GitUnread:
      // The fault's text stands alone, without a "git: " prefix, because it already names git, as
      // in "git stdout unavailable".
      return error.run_fault.text();
    case Kind::GitStderr:
      return "git: " + error.subject;
    case Kind::GitExited:
      return "git exited " + error.subject;
    case Kind::GitDiscardExited:
      return "git discard failed (" + error.subject + ")";
    case Kind::NoMergeBase:
      return "no merge base with " + error.subject;
    case Kind::NoTurn:
      return "no turn recorded";
    case Kind::PathEscapes:
      return "diff path escapes checkout";
    case Kind::Missing:
      // The subject is the name of the absent parameter: "baseRef" gives "baseRef required".
      return error.subject + " required";
    case Kind::RefusedName:
      return util::git_name_refusal(error.context, error.subject, error.fault);
    case Kind::IndexCopyFailed:
      return "diff index copy failed";
    case Kind::NoFirstCommit:
      return "cannot discard changes before the first commit";
    case Kind::PartialSnapshot:
      return "cannot safely discard a partial diff snapshot";
    case Kind::TreeChanged:
      return "working tree changed since the confirmation was opened";
    case Kind::StatusTruncated:
      return "cannot safely discard a truncated working-tree status";
    case Kind::NestedRepository:
      return "cannot discard an untracked nested repository safely";
    case Kind::DirectoryChange:
      return "cannot discard submodule or directory changes safely";
    case Kind::NotAllDiscarded:
      return "some changes could not be discarded safely";
    case Kind::CheckoutUnresolved:
      return "canonical checkout: " + error.error.message();
    case Kind::FileMetadata:
      return "read diff file metadata: " + error.error.message();
    case Kind::NotRegularFile:
      return "diff source is not a regular checkout file";
    case Kind::FileUnresolved:
      return "canonical diff file: " + error.error.message();
    case Kind::SourceEscapes:
      return "diff source escapes checkout";
    case Kind::FileUnreadable:
      return "read diff file: " + error.error.message();
    case Kind::CheckoutMismatch:
      return "checkoutId does not match cwd";
    case Kind::PathNotInDiff:
      return "path is not part of diff snapshot";
    case Kind::ChatNotFound:
      return "chat not found";
    case Kind::ChatElsewhere:
      return "chat is not hosted by this device";
    case Kind::ChatWithoutCheckout:
      return "chat has no checkout";
    case Kind::ChatCheckoutChanged:
      return "chat checkout changed since the confirmation was opened";
    case Kind::AgentActive:
      return "an agent is active in this working tree";
    case Kind::DiscardCancelled:
      return "discard task failed: cancelled";
    case Kind::DiscardNoService:
      return "discard task failed: no service";
    case Kind::DiscardStopping:
      return "discard task failed: engine stopping";
    case Kind::DiscardThrew:
      return "discard task failed: " + error.subject;
    case Kind::ObjectsUnknown:
      return "git object directory unknown";
    case Kind::TooManyUntracked:
      return "too many untracked paths to snapshot";
    case Kind::UntrackedWalkFailed:
      return "untracked walk: " + error.subject;
    case Kind::UntrackedStatFailed:
      return "untracked stat: " + error.subject;
    case Kind::NoDataDirectory:
      return "turn snapshot store: no data directory";
    case Kind::StoreNotMade:
      return "turn snapshot store: " + error.error.message();
    case Kind::StepNotStarted:
      return error.context + " failed: " + error.error.message();
    case Kind::StepUnfinished:
      // The two step texts differ on purpose in form: for the step "git add" a fault reads "git
      // add failed: " and its reason, while git's own complaint follows "git add: " directly.
      return error.context + " failed: " + error.run_fault.text();
    case Kind::StepFailed:
      return error.context + ": " + error.subject;
    case Kind::SnapshotStopping:
      return "turn snapshot: engine stopping";
    case Kind::SnapshotTimedOut:
      // The subject is the number of seconds as text, with the unit added here: "30" gives "after
      // 30s".
      return "turn snapshot timed out after " + error.subject + "s";
  }
  // Reached only by a value that is none of the enumerators; it also gives the function a return
  // on that path.
  return "diff failed";
}

}  // namespace rovedizi::diff_sync

/*
 * Pins the text and kind that DiffError gives for failures of the diff and discard calls. The
 * first test walks a table of errors, compares to_string with a fixed string, then wraps each
 * error in an EngineError and turns that into an rpc error, to show that the text survives both
 * steps. The other two fill in a GitExit by hand, without running git, and pass it to the
 * functions that turn a failed child into a DiffError.
 */
#include "engine/checkouts/diffs/diff_error.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <system_error>

#include "engine/error/engine_error.h"
#include "engine/error/wire_form.h"

namespace rovedizi::diff_sync {
namespace {

using Kind = DiffError::Kind;

// Fills context and error after of() has set the kind and the text, for the kinds that name a
// snapshot step. A step that did not start shows the error code's message after its name; one that
// failed shows the text.
DiffError step(Kind kind, std::string step, std::string err, std::error_code error) {
  DiffError made = DiffError::of(kind, std::move(err));
  made.context = std::move(step);
  made.error = error;
  return made;
}

// Each case's text is what the diff calls answer with: callers and the app read them.
TEST(DiffError, EachCaseWritesItsFixedText) {
  const auto denied = std::make_error_code(std::errc::permission_denied);
  // The standard library words this message, so it is read once and appended to the expected texts
  // instead of being spelled out.
  const std::string os = denied.message();
  // Where a kind takes a detail, its row shows where the detail lands: "signal: 9" ends up in
  // brackets, and "0" gets its unit from the text and reads "after 0s". The refused-name row
  // compares with git_name_refusal itself, so it checks that the wording is passed on, not what it
  // is.
  const struct {
    DiffError error;
    std::string text;
  } cases[] = {
      {DiffError::os(Kind::GitNotStarted, denied), "git spawn failed: " + os},
      {DiffError::of(Kind::GitStderr, "fatal: bad revision"), "git: fatal: bad revision"},
      {DiffError::of(Kind::GitExited, "exit status: 1"), "git exited exit status: 1"},
      {DiffError::of(Kind::GitDiscardExited, "signal: 9"), "git discard failed (signal: 9)"},
      {DiffError::of(Kind::NoMergeBase, "main"), "no merge base with main"},
      {DiffError::of(Kind::NoTurn), "no turn recorded"},
      {DiffError::of(Kind::PathEscapes), "diff path escapes checkout"},
      {DiffError::of(Kind::Missing, "baseRef"), "baseRef required"},
      {DiffError::refused_name("compare with", "-x", util::GitNameFault::LeadingDash),
       util::git_name_refusal("compare with", "-x", util::GitNameFault::LeadingDash)},
      {DiffError::of(Kind::IndexCopyFailed), "diff index copy failed"},
      {DiffError::of(Kind::NoFirstCommit), "cannot discard changes before the first commit"},
      {DiffError::of(Kind::PartialSnapshot), "cannot safely discard a partial diff snapshot"},
      {DiffError::of(Kind::TreeChanged), "working tree changed since the confirmation was opened"},
      {DiffError::of(Kind::StatusTruncated),
       "cannot safely discard a truncated working-tree status"},
      {DiffError::of(Kind::NestedRepository),
       "cannot discard an untracked nested repository safely"},
      {DiffError::of(Kind::DirectoryChange),
       "cannot discard submodule or directory changes safely"},
      {DiffError::of(Kind::NotAllDiscarded), "some changes could not be discarded safely"},
      {DiffError::os(Kind::CheckoutUnresolved, denied), "canonical checkout: " + os},
      {DiffError::os(Kind::FileMetadata, denied), "read diff file metadata: " + os},
      {DiffError::of(Kind::NotRegularFile), "diff source is not a regular checkout file"},
      {DiffError::os(Kind::FileUnresolved, denied), "canonical diff file: " + os},
      {DiffError::of(Kind::SourceEscapes), "diff source escapes checkout"},
      {DiffError::os(Kind::FileUnreadable, denied), "read diff file: " + os},
      {DiffError::of(Kind::CheckoutMismatch), "checkoutId does not match cwd"},
      {DiffError::of(Kind::PathNotInDiff), "path is not part of diff snapshot"},
      {DiffError::of(Kind::ChatNotFound), "chat not found"},
      {DiffError::of(Kind::ChatElsewhere), "chat is not hosted by this device"},
      {DiffError::of(Kind::ChatWithoutCheckout), "chat has no checkout"},
      {DiffError::of(Kind::ChatCheckoutChanged),
       "chat checkout changed since the confirmation was opened"},
      {DiffError::of(Kind::AgentActive), "an agent is active in this working tree"},
      {DiffError::of(Kind::DiscardCancelled), "discard task failed: cancelled"},
      {DiffError::of(Kind::DiscardNoService), "discard task failed: no service"},
      {DiffError::of(Kind::DiscardStopping), "discard task failed: engine stopping"},
      {DiffError::of(Kind::DiscardThrew, "boom"), "discard task failed: boom"},
      {DiffError::of(Kind::ObjectsUnknown), "git object directory unknown"},
      {DiffError::of(Kind::TooManyUntracked), "too many untracked paths to snapshot"},
      {DiffError::of(Kind::UntrackedWalkFailed, "boom"), "untracked walk: boom"},
      {DiffError::of(Kind::UntrackedStatFailed, "boom"), "untracked stat: boom"},
      {DiffError::of(Kind::NoDataDirectory), "turn snapshot store: no data directory"},
      {DiffError::os(Kind::StoreNotMade, denied), "turn snapshot store: " + os},
      {step(Kind::StepNotStarted, "git add", {}, denied), "git add failed: " + os},
      {step(Kind::StepFailed, "git write-tree", "fatal: x", {}), "git write-tree: fatal: x"},
      {DiffError::of(Kind::SnapshotStopping), "turn snapshot: engine stopping"},
      {DiffError::of(Kind::SnapshotTimedOut, "0"), "turn snapshot timed out after 0s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.error), c.text);
    // Held whole by the engine error, the reply carries the same text as a handler's message.
    const auto held = engine::EngineError::from(c.error);
    // The next line dereferences what kept_if returns, so a miss has to end the test here.
    ASSERT_TRUE(held.kept_if<DiffError>());
    EXPECT_EQ(held.kept_if<DiffError>()->kind, c.error.kind);
    const auto wire = engine::to_rpc_error(held);
    // For this kind display() has to give the bare text, with nothing put in front of it.
    EXPECT_EQ(wire.kind(), rpc::RpcClientError::Kind::Message);
    EXPECT_EQ(wire.display(), c.text);
  }
}

// A snapshot step whose git answer could not be read whole says so with the fault's own text,
// even when git's status or standard error looks like a plain failure; otherwise the step's
// standard error, trimmed, is the reason.
TEST(DiffError, AnUnreadSnapshotStepIsToldApartFromOneThatExitedNonZero) {
  using Fault = repos::GitRunFault;
  const auto broken_pipe = std::make_error_code(std::errc::broken_pipe);
  const struct {
    // A wait status keeps the exit code in its second byte: 1 << 8 is 256 and means exit code 1,
    // while 0 is a normal exit with code 0.
    int raw_status;
    // Without a fault this text follows the step's name and a colon. When it is empty nothing
    // follows, so the second row's text ends in a colon and a space.
    std::string err;
    std::optional<Fault> fault;
    Kind kind;
    std::string text;
  } cases[] = {
      {1 << 8, "  fatal: bad tree\n", std::nullopt, Kind::StepFailed,
       "git read-tree: fatal: bad tree"},
      {1 << 8, "", std::nullopt, Kind::StepFailed, "git read-tree: "},
      {0, "", Fault{Fault::Kind::ReadFailed, broken_pipe}, Kind::StepUnfinished,
       "git read-tree failed: git read failed: " + broken_pipe.message()},
      {1 << 8, "fatal: partial\n", Fault{Fault::Kind::WaitFailed, broken_pipe},
       Kind::StepUnfinished, "git read-tree failed: git wait failed: " + broken_pipe.message()},
      {0, "", Fault{Fault::Kind::StdoutUnavailable, {}}, Kind::StepUnfinished,
       "git read-tree failed: git stdout unavailable"},
  };
  for (const auto& c : cases) {
    repos::GitExit exit;
    exit.raw_status = c.raw_status;
    exit.err = c.err;
    exit.fault = c.fault;
    // The rows with status 0 pass this only because a fault by itself makes success() false.
    ASSERT_FALSE(exit.success()) << c.text;
    const auto failed = DiffError::step_failed("git read-tree", exit);
    EXPECT_EQ(failed.kind, c.kind) << c.text;
    EXPECT_EQ(to_string(failed), c.text);
  }
}

// A git child that failed is told apart by what it left: a read fault first, then its standard
// error, and only a silent failure by its exit status.
TEST(DiffError, FailedGitIsJudgedByWhatItLeft) {
  // One GitExit is built up through the test: a status, then standard error, then a fault. Earlier
  // values stay set, so each later one has to win over those before it.
  repos::GitExit exited;
  exited.raw_status = 1 << 8;
  EXPECT_EQ(DiffError::git_failed(exited, Kind::GitExited).kind, Kind::GitExited);
  // The kind passed in counts only while standard error is empty and there is no fault. It then
  // picks the wording around "exit status: 1".
  EXPECT_EQ(to_string(DiffError::git_failed(exited, Kind::GitDiscardExited)),
            "git discard failed (exit status: 1)");
  exited.err = "  fatal: no\n";
  // Standard error now decides, and GitExited no longer shows in the text. The leading spaces and
  // the final newline are trimmed.
  EXPECT_EQ(to_string(DiffError::git_failed(exited, Kind::GitExited)), "git: fatal: no");
  exited.fault = repos::GitRunFault{repos::GitRunFault::Kind::StdoutUnavailable, {}};
  // A fault's text stands alone, without the "git: " that goes before standard error.
  EXPECT_EQ(to_string(DiffError::git_failed(exited, Kind::GitExited)), "git stdout unavailable");
}

}  // namespace
}  // namespace rovedizi::diff_sync

#pragma once

// `TitleError`: why one title attempt gave no answer (the run did not start, ended badly, used a
// tool, reported an error, stopped without completing, or took too long), or why the worktree
// branch was not renamed after the title (a git step failed, or the name is taken). Each case
// has its fixed text; the run's status and wording, the branch name, the lower part's error and
// the credentials' refusal travel in the fields and are written only by `to_string`. Both
// failures are only logged.

#include <string>
#include <variant>

#include "engine/accounts/credentials/credential_probe.h"
#include "engine/error/engine_error.h"
#include "harness/agent_event.h"
#include "harness/harness_error.h"

namespace rovedizi::titles {

struct TitleError {
  enum class Case {
    // A title attempt.
    NotStarted,    // the agent program's own error: its text
    RunEnded,      // "titling run ended <Interrupted|Errored>: <detail>"
    UsedTool,      // "title generation attempted to use a tool"
    RunError,      // "titling run error: <detail>"
    NoCompletion,  // "title stream ended without completion"
    TimedOut,      // "title generation timed out"
    Refused,       // the run preparation's refusal: its text
    // The branch rename.
    Git,           // the git step's error: its text
    BranchExists,  // "Branch already exists: <detail>"
  };
  using Cause = std::variant<std::monostate, harness::HarnessError, engine::EngineError,
                             credentials::RunRefusal>;

  Case which = Case::TimedOut;
  harness::DoneStatus status = harness::DoneStatus::Errored;  // RunEnded
  std::string detail;  // RunEnded, RunError: the run's wording; BranchExists: the branch
  Cause cause;

  static TitleError of(Case which, std::string detail = {});
  static TitleError ended(harness::DoneStatus status, std::string detail);
  static TitleError not_started(harness::HarnessError error);
  static TitleError git(engine::EngineError error);
  static TitleError refused(credentials::RunRefusal refusal);
};

std::string to_string(const TitleError& error);

}  // namespace rovedizi::titles

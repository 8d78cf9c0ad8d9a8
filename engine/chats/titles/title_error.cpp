/*
 * Makes title failures and writes them out as text. `of` fills in the case and the detail; the
 * other makers start from it and add the status or the cause that belongs to their case.
 * `to_string` picks by `which` and then reads just the fields of that case, so the tag and the
 * held cause have to agree.
 */
#include "engine/chats/titles/title_error.h"

namespace rovedizi::titles {

TitleError TitleError::of(Case which, std::string detail) {
  TitleError made;
  made.which = which;
  made.detail = std::move(detail);
  return made;
}

TitleError TitleError::ended(harness::DoneStatus status, std::string detail) {
  // `RunEnded` is the one case whose status reaches the text; elsewhere the field keeps its
  // default.
  TitleError made = of(Case::RunEnded, std::move(detail));
  made.status = status;
  return made;
}

TitleError TitleError::not_started(harness::HarnessError error) {
  TitleError made = of(Case::NotStarted);
  made.cause = std::move(error);
  return made;
}

TitleError TitleError::git(engine::EngineError error) {
  TitleError made = of(Case::Git);
  made.cause = std::move(error);
  return made;
}

TitleError TitleError::refused(credentials::RunRefusal refusal) {
  TitleError made = of(Case::Refused);
  made.cause = refusal;
  return made;
}

std::string to_string(const TitleError& error) {
  using Case = TitleError::Case;
  switch (error.which) {
    case Case::NotStarted: {
      // `get_if` rather than `get`: an error made by `of(Case::NotStarted)` holds no cause and
      // then yields an empty string instead of an exception.
      const auto* cause = std::get_if<harness::HarnessError>(&error.cause);
      return cause ? cause->to_string() : std::string();
    }
    case Case::RunEnded:
      // An empty detail still leaves the colon and space, as in "titling run ended Errored: ".
      return std::string("titling run ended ") +
             (error.status == harness::DoneStatus::Interrupted ? "Interrupted" : "Errored") + ": " +
             error.detail;
    case Case::UsedTool:
      return "title generation attempted to use a tool";
    case Case::RunError:
      return "titling run error: " + error.detail;
    case Case::NoCompletion:
      return "title stream ended without completion";
    case Case::TimedOut:
      return "title generation timed out";
    case Case::Refused: {
      const auto* cause = std::get_if<credentials::RunRefusal>(&error.cause);
      return cause ? std::string(credentials::to_string(*cause)) : std::string();
    }
    case Case::Git: {
      const auto* cause = std::get_if<engine::EngineError>(&error.cause);
      return cause ? engine::to_string(*cause) : std::string();
    }
    case Case::BranchExists:
      return "Branch already exists: " + error.detail;
  }
  // Reached only by a value outside the enumerators. With no `default` in the switch, a compiler
  // can warn when a new case lacks its text.
  return {};
}

}  // namespace rovedizi::titles

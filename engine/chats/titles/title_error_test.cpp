// The title failures' texts, one row per case, with the lower part's error shown as its own.

#include "engine/chats/titles/title_error.h"

#include <system_error>

#include <gtest/gtest.h>

namespace rovedizi::titles {
namespace {

// Walks a table in which each row pairs an error, made as callers make it, with its expected tag
// and text. Afterwards it checks that causes survive as typed values.
TEST(TitleError, EachCaseHasItsText) {
  using Case = TitleError::Case;
  // Both lower errors are built once and their expected texts taken from their own `to_string`, so
  // a change of wording there does not break this test.
  const auto missing = harness::HarnessError::binary_not_found("claude not found");
  const auto git = engine::EngineError::io(std::make_error_code(std::errc::permission_denied));
  const struct {
    TitleError error;
    Case which;
    std::string text;
  } rows[] = {
      {TitleError::not_started(missing), Case::NotStarted, missing.to_string()},
      {TitleError::ended(harness::DoneStatus::Interrupted, "stopped"), Case::RunEnded,
       "titling run ended Interrupted: stopped"},
      {TitleError::ended(harness::DoneStatus::Errored, ""), Case::RunEnded,
       "titling run ended Errored: "},
      {TitleError::of(Case::UsedTool), Case::UsedTool, "title generation attempted to use a tool"},
      {TitleError::of(Case::RunError, "boom"), Case::RunError, "titling run error: boom"},
      {TitleError::of(Case::NoCompletion), Case::NoCompletion,
       "title stream ended without completion"},
      {TitleError::of(Case::TimedOut), Case::TimedOut, "title generation timed out"},
      {TitleError::refused(credentials::RunRefusal::ClaudeNotSignedIn), Case::Refused,
       credentials::kClaudeNotSignedIn},
      {TitleError::refused(credentials::RunRefusal::CodexNotSignedIn), Case::Refused,
       credentials::kCodexNotSignedIn},
      {TitleError::git(git), Case::Git, engine::to_string(git)},
      {TitleError::of(Case::BranchExists, "rovedizi/fix-it"), Case::BranchExists,
       "Branch already exists: rovedizi/fix-it"},
  };
  // The expected text doubles as the row's label when the tag is wrong.
  for (const auto& row : rows) {
    EXPECT_EQ(row.error.which, row.which) << row.text;
    EXPECT_EQ(to_string(row.error), row.text);
  }
  // The lower part's error is kept whole, not only its text.
  const auto kept = TitleError::git(git);
  // Holding the `EngineError` alternative matters because a caller may inspect the error itself,
  // which text would not allow.
  ASSERT_NE(std::get_if<engine::EngineError>(&kept.cause), nullptr);
  const auto refused = TitleError::refused(credentials::RunRefusal::CodexNotSignedIn);
  // An assertion, not an expectation: it ends the test before the next line would dereference a
  // null pointer.
  ASSERT_NE(std::get_if<credentials::RunRefusal>(&refused.cause), nullptr);
  // The value is compared too, since both refusals share `Case::Refused` and the tag cannot tell
  // them apart.
  EXPECT_EQ(*std::get_if<credentials::RunRefusal>(&refused.cause),
            credentials::RunRefusal::CodexNotSignedIn);
}

}  // namespace
}  // namespace rovedizi::titles

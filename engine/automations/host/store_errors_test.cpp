/*
 * Pins the exact texts and cases of the errors that the automation store, its methods, run chats,
 * launches and external tools give. Most tests walk a table whose rows hold an error, its expected
 * case and its expected text, and the text also labels a failing row. Nested errors are checked
 * through each wrapper, since a store fault must come out of a method, chat or launch error with
 * its own words. The tool tests start real child processes through `sh`, so they need a POSIX
 * shell and its usual commands.
 */
#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "engine/automations/host/launch_error.h"
#include "engine/automations/host/method_error.h"
#include "engine/automations/host/proc.h"
#include "engine/automations/host/run_chat_error.h"
#include "engine/automations/host/store_fault.h"

namespace rovedizi::automations {
namespace {

// A failure of another part of the engine, shown by its own text.
struct WorktreeFailure {
  std::string text;
};
// Stands in the struct's own namespace, where argument-dependent lookup can find it from generic
// code that knows nothing of this type.
std::string to_string(const WorktreeFailure& failure) {
  return failure.text;
}

// The one fault that several tests wrap, so the same text can be expected from each layer. The
// first 5 is the code that the method test reads back.
StoreFault database_busy() {
  return StoreFault::runs(util::sqlite::SqliteError{5, 5, "database is locked"});
}

TEST(AutomationStoreErrors, EachStoreFaultHasItsText) {
  using Case = StoreFault::Case;
  // The case is checked apart from the text because the text alone does not tell a bad run from a
  // bad payload: both begin with "deserialize: ".
  const struct {
    StoreFault fault;
    Case which;
    std::string text;
  } rows[] = {
      {database_busy(), Case::Runs, "automation runs: database is locked"},
      {StoreFault::unreadable_run(
           RecordError::not_json(util::JsonReadError{"expected value at line 1 column 1"})),
       Case::UnreadableRun, "deserialize: expected value at line 1 column 1"},
      {StoreFault::unreadable_payload(RecordError::of(RecordError::Case::DuplicateField, "cwd")),
       Case::UnreadablePayload, "deserialize: duplicate field `cwd`"},
      {StoreFault::file(std::make_error_code(std::errc::permission_denied)), Case::File,
       "Permission denied"},
      {StoreFault::invalid_id(), Case::InvalidId, "invalid automation id"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.fault.which, row.which) << row.text;
    EXPECT_EQ(to_string(row.fault), row.text);
  }
}

// The store's failure reaches a method's caller whole: its case is still there to ask, and
// the text is the store's own.
TEST(AutomationStoreErrors, AMethodFailureKeepsTheStoreFault) {
  const MethodError failed = MethodError::failed(database_busy());
  EXPECT_EQ(failed.which, MethodError::Case::Failed);
  // An ASSERT, because the lines below dereference the fault and must not run without one.
  ASSERT_TRUE(failed.fault);
  EXPECT_EQ(failed.fault->which, StoreFault::Case::Runs);
  EXPECT_EQ(failed.fault->sqlite.code, 5);
  EXPECT_EQ(to_string(failed), "automation runs: database is locked");
  EXPECT_EQ(to_string(MethodError::invalid_definition(
                RecordError::of(RecordError::Case::MissingField, "name"))),
            "invalid automation: missing field `name`");
}

TEST(AutomationStoreErrors, EachRunChatErrorHasItsText) {
  using Case = RunChatError::Case;
  // UnknownAgent carries a detail that ends up inside the sentence. The two Failed rows wrap
  // unrelated types, and each is expected to show its own text with nothing added.
  const struct {
    RunChatError error;
    Case which;
    std::string text;
  } rows[] = {
      {RunChatError::of(Case::Unavailable), Case::Unavailable, "automation runs are not available"},
      {RunChatError::of(Case::UnknownAgent, "hermes"), Case::UnknownAgent, "Unknown agent hermes"},
      {RunChatError::of(Case::ChatGone), Case::ChatGone, "The chat is gone"},
      {RunChatError::of(Case::NoFolder), Case::NoFolder, "The chat has no folder"},
      {RunChatError::failed(WorktreeFailure{"git worktree add failed"}), Case::Failed,
       "git worktree add failed"},
      {RunChatError::failed(database_busy()), Case::Failed, "automation runs: database is locked"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.error.which, row.which) << row.text;
    EXPECT_EQ(to_string(row.error), row.text);
  }
  // The failing part's value is kept, not only its text.
  const RunChatError kept = RunChatError::failed(database_busy());
  ASSERT_TRUE(kept.cause);
  // Asks the kept cause for its concrete type; a null pointer would mean that it holds something
  // else.
  const auto* fault = kept.cause->get_if<StoreFault>();
  ASSERT_NE(fault, nullptr);
  EXPECT_EQ(fault->which, StoreFault::Case::Runs);
}

TEST(AutomationStoreErrors, EachLaunchErrorHasItsText) {
  using Case = LaunchError::Case;
  // Two rows are about a chat that is gone. The launch's own ChatGone has a longer sentence, while
  // the one passed on from the chat layer keeps "The chat is gone" and is told apart by
  // Case::Chat.
  const struct {
    LaunchError error;
    Case which;
    std::string text;
  } rows[] = {
      {LaunchError::of(Case::ProjectMissing), Case::ProjectMissing,
       "The project is missing on this device"},
      {LaunchError::of(Case::BaseNotACommit), Case::BaseNotACommit,
       "The run's base commit is not a commit"},
      {LaunchError::of(Case::ChatGone), Case::ChatGone,
       "The chat this automation messages is archived or gone"},
      {LaunchError::store(database_busy()), Case::Store, "automation runs: database is locked"},
      {LaunchError::of_chat(RunChatError::of(RunChatError::Case::ChatGone)), Case::Chat,
       "The chat is gone"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.error.which, row.which) << row.text;
    EXPECT_EQ(to_string(row.error), row.text);
  }
}

// Each way a real tool fails, with its case and its text.
TEST(AutomationStoreErrors, EachToolFailureHasItsText) {
  using Case = proc::ToolRunError::Case;
  // What a failed tool wrote to stderr goes before its exit status: the second row exits with 2,
  // yet its text is the last line written. The rows that write nothing show the exit code or the
  // signal. In the kill row `$$` is the shell's own process id, so the shell ends itself.
  const struct {
    proc::Command command;
    std::chrono::seconds limit;
    Case which;
    std::string text;
  } rows[] = {
      {{"/nonexistent/tool", {}, std::nullopt, {}},
       std::chrono::seconds(30),
       Case::NotStarted,
       "check didn't start: No such file or directory"},
      {{"sh", {"-c", "echo first >&2; echo 'the last line' >&2; exit 2"}, std::nullopt, {}},
       std::chrono::seconds(30),
       Case::Said,
       "check: the last line"},
      {{"sh", {"-c", "exit 3"}, std::nullopt, {}},
       std::chrono::seconds(30),
       Case::Exited,
       "check exited with exit status: 3"},
      {{"sh", {"-c", "kill -9 $$"}, std::nullopt, {}},
       std::chrono::seconds(30),
       Case::Exited,
       "check exited with signal: 9 (SIGKILL)"},
      // A limit already over when the child starts: it is stopped, never waited for.
      {{"sh", {"-c", "exec sleep 600"}, std::nullopt, {}},
       std::chrono::seconds(0),
       Case::TimedOut,
       "check timed out after 0s"},
  };
  for (const auto& row : rows) {
    auto ran = proc::run_command(row.command, row.limit, "check");
    // Stops the test if the command succeeded, since error() may not be read from a result that
    // holds a value.
    ASSERT_FALSE(ran) << row.text;
    EXPECT_EQ(ran.error().which, row.which) << row.text;
    EXPECT_EQ(to_string(ran.error()), row.text);
  }
  // A wait or a read that failed is no start that failed.
  EXPECT_EQ(
      to_string(proc::ToolRunError::failed("check", std::make_error_code(std::errc::io_error))),
      "check failed: Input/output error");
}

// A child with more than 8 MiB to say ends on its own and gives its first 8 MiB, bad bytes and a
// character cut at the end replaced.
TEST(AutomationStoreErrors, ToolOutputIsItsFirst8MiB) {
  // 8 MiB are 8,388,608 bytes. The lone byte FF and 8,388,606 letters make 8,388,607, so the last
  // byte kept is C3, the first half of "é", and its A9 falls outside. The further 1 MiB of "b"
  // makes sure that the child has more to write after the limit is reached.
  const proc::Command command{
      "sh",
      {"-c",
       "printf '\\377'; head -c 8388606 /dev/zero | tr '\\0' a; printf '\\303\\251'; "
       "head -c 1048576 /dev/zero | tr '\\0' b"},
      std::nullopt,
      {}};
  auto ran = proc::run_command(command, std::chrono::seconds(60), "check");
  ASSERT_TRUE(ran) << to_string(ran.error());
  // Both broken bytes become U+FFFD, three bytes each, so the result has 8,388,612 bytes: the
  // limit applies to what the child wrote, not to the repaired text.
  EXPECT_EQ(*ran, "\xEF\xBF\xBD" + std::string(8388606, 'a') + "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace rovedizi::automations

// The script's output protocol, and the repository name of a project as a stand-in gh on the
// PATH prints it.
#include "engine/automations/host/preflight.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "util/json_write.h"
#include "util/testing/temp_dir.h"

namespace rovedizi::automations {
namespace {

namespace fs = std::filesystem;
using Kind = preflight::Verdict::Kind;
using preflight::PreflightError;

// One row of the table: the script's output and the item limit go in, and the kind, the text and
// the items are what read_output must give back. The name only labels a failure through
// SCOPED_TRACE.
struct OutputCase {
  const char* name;
  const char* output;
  std::uint32_t max_items;
  Kind kind;
  const char* text;   // the reason or the error
  const char* items;  // the items as compact JSON
};

// The rows also pin which rule wins. An output with both keys is judged by its items, so an empty
// list skips the run although run is true. A number id becomes a string (7 gives "7"), and an id
// of blanks counts as missing. With a limit of 2, five items yield ids 1 and 2 and the verdict is
// still Items, not an error.
TEST(PreflightOutput, ReadsRunOrItems) {
  const OutputCase cases[] = {
      {"run true", R"({"run":true})", 5, Kind::Run, "", "[]"},
      {"run false without reason", R"({"run":false})", 5, Kind::Skip, "the script said not to run",
       "[]"},
      {"run false with an empty reason", R"({"run":false,"reason":""})", 5, Kind::Skip, "", "[]"},
      {"run as a string", R"({"run":"yes"})", 5, Kind::Error, "OUTPUT_FILE needs run or items",
       "[]"},
      {"not an object", "[1]", 5, Kind::Error, "OUTPUT_FILE needs run or items", "[]"},
      {"items before run", R"({"run":true,"items":[]})", 5, Kind::Skip, "the script found no items",
       "[]"},
      {"items not a list", R"({"items":{}})", 5, Kind::Error, "items must be a list", "[]"},
      {"a number id", R"({"items":[{"id":7}]})", 5, Kind::Items, "",
       R"([{"id":"7","version":"","vars":{}}])"},
      {"a blank id", R"({"items":[{"id":"  "}]})", 5, Kind::Error, "every item needs an id", "[]"},
      {"only the first items", R"({"items":[{"id":1},{"id":2},{"id":3},{"id":4},{"id":5}]})", 2,
       Kind::Items, "", R"([{"id":"1","version":"","vars":{}},{"id":"2","version":"","vars":{}}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verdict = preflight::read_output(c.output, c.max_items);
    EXPECT_EQ(verdict.kind, c.kind);
    EXPECT_EQ(verdict.reason(), c.text);
    // The comparison is on text, so it also fixes the key order id, version, vars and the defaults
    // "" and {} for keys the script left out.
    EXPECT_EQ(util::json_compact(verdict.items), c.items);
  }
}

// Checks the typed error behind the text, so a caller can tell the cases apart without comparing
// strings.
TEST(PreflightOutput, AnOutputThatCannotBeReadIsAnErrorOfItsCase) {
  using Case = PreflightError::Case;
  const struct {
    const char* output;
    Case which;
  } rows[] = {
      {"{\"run\":", Case::NotJson},
      {"[1]", Case::NeedsRunOrItems},
      {R"({"items":7})", Case::ItemsNotList},
      {R"({"items":[3]})", Case::ItemWithoutId},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.output);
    auto verdict = preflight::read_output(row.output, 5);
    EXPECT_EQ(verdict.kind, Kind::Error);
    // The lines below dereference the optional, so a missing error has to end the test here.
    ASSERT_TRUE(verdict.error);
    EXPECT_EQ(verdict.error->which, row.which);
    EXPECT_EQ(verdict.reason(), to_string(*verdict.error));
  }
  // The reader's own error stays whole below the words.
  auto verdict = preflight::read_output("{\"run\":", 5);
  ASSERT_TRUE(verdict.error);
  // get_if gives null when the cause holds another type, which the assertion below catches before
  // the message is read.
  const auto* json = std::get_if<util::JsonReadError>(&verdict.error->cause);
  ASSERT_NE(json, nullptr);
  EXPECT_EQ(verdict.reason(), "OUTPUT_FILE is not JSON: " + json->message);
}

// Each error is built as case, detail, cause. Which of the last two matters depends on the case:
// Refused prints its detail alone, ReadRef puts the detail before the tool's own text, and Script
// prints only the cause.
TEST(PreflightErrors, EachCaseHasItsText) {
  using Case = PreflightError::Case;
  // The system's wording differs between platforms, so the Files row expects this code's own
  // message instead of a fixed string.
  const auto denied = std::make_error_code(std::errc::permission_denied);
  // The Script row holds a raw wait status: 256 is exit code 1 in the second byte, hence "exit
  // status: 1" in the expected text.
  const struct {
    PreflightError error;
    std::string text;
  } rows[] = {
      {{Case::Refused, "refused words", {}}, "refused words"},
      {{Case::ReadRef, "main", proc::ToolRunError::said("git", "fatal: bad revision")},
       "can't read main: git: fatal: bad revision"},
      {{Case::Script, {}, proc::ToolRunError::exited("preflight", 256)},
       "preflight exited with exit status: 1"},
      {{Case::NoRepository, {}, {}}, "the project has no GitHub repository"},
      {{Case::Files, {}, denied}, denied.message()},
      {{Case::StateTooLarge, {}, {}}, "STATE_FILE grew past 64 KiB and was reset"},
      {{Case::NoOutput, {}, {}}, "the script wrote nothing to OUTPUT_FILE"},
      {{Case::NotJson, {}, util::JsonReadError{"syntax error at line 1"}},
       "OUTPUT_FILE is not JSON: syntax error at line 1"},
      {{Case::NeedsRunOrItems, {}, {}}, "OUTPUT_FILE needs run or items"},
      {{Case::ItemsNotList, {}, {}}, "items must be a list"},
      {{Case::ItemWithoutId, {}, {}}, "every item needs an id"},
  };
  for (const auto& row : rows) EXPECT_EQ(to_string(row.error), row.text);
}

// Puts a shell script called gh first on the PATH. The script prints the file "answer", so each
// row changes gh's reply by rewriting that file.
TEST(ProjectRepository, KeepsOnlyAnOwnerAndAName) {
  ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
  util::testing::TempDir dir;
  const fs::path root = dir.path();
  const fs::path bin = root / "bin";
  fs::create_directories(bin);
  {
    // The stream lives in its own block so that the script is flushed and closed before it is run;
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream gh(bin / "gh");
    // The shell's $(...) drops trailing newlines and printf adds none, while the quotes keep the
    // blanks around the second row's answer.
    gh << "#!/bin/sh\nprintf '%s' \"$(cat \"" << (root / "answer").string() << "\")\"\n";
  }
  // The search along the PATH needs the execute bit, which a newly created file lacks.
  fs::permissions(bin / "gh", fs::perms::owner_all);
  // Copied into a string because the setenv below may invalidate getenv's pointer. The old value
  // stays behind the new folder, so the script still finds cat.
  const std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  struct Case {
    const char* answer;
    std::optional<std::string> repo;
  };
  // A repository is two non-empty parts around a single slash. One part, three parts, an empty
  // side or an empty answer give no repository.
  const Case cases[] = {
      {"octo/repo\n", "octo/repo"}, {"  octo/repo  ", "octo/repo"},
      {"octo", std::nullopt},       {"octo/repo/x", std::nullopt},
      {"/repo", std::nullopt},      {"octo/", std::nullopt},
      {"", std::nullopt},
  };
  // The last field is empty, which makes repo_of_project ask gh.
  const ProjectInfo project{"p", "project", root.string(), std::nullopt};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // The unnamed stream is closed at the end of this statement, so gh reads the complete answer;
    // opening it has already cut off the previous row's text.
    std::ofstream(root / "answer") << c.answer;
    EXPECT_EQ(triggers::repo_of_project(project), c.repo);
  }
  // The space row's repository is taken without asking gh.
  std::ofstream(root / "answer") << "other/repo";
  // gh would now answer other/repo, so a lookup that still went to it would show in the result.
  EXPECT_EQ(triggers::repo_of_project(ProjectInfo{"p", "project", root.string(), "octo/repo"}),
            "octo/repo");
  ::setenv("PATH", old_path.c_str(), 1);
  fs::remove_all(root);
}

}  // namespace
}  // namespace rovedizi::automations

// Reading the Cloud machine's description from a real data folder.
#include "engine/core/runner/machine_description.h"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/checkouts/repos/testing/git_fixture.h"

namespace rovedizi::runner {
namespace {

namespace fs = std::filesystem;
using Case = MachineSpecError::Case;

// The outer check says that reading succeeded, the inner one that there is no machine; a missing
// file must not become an error.
TEST(MachineSpec, NoFileIsNoMachine) {
  repos::testing::TempDir dir;
  auto spec = read_cloud_machine_spec(dir.path());
  ASSERT_TRUE(spec);
  EXPECT_FALSE(*spec);
}

// Covers three rules at once: present fields are copied, an empty baseBranch reads as absent, and
// the unknown member "extra" is ignored instead of making the description unusable.
TEST(MachineSpec, ReadsTheDescriptionAndTakesEmptyTextsAsAbsent) {
  repos::testing::TempDir dir;
  // The stream is a temporary, destroyed at the end of this statement, so the text is flushed and
  // the file closed before it is read below.
  std::ofstream(dir.path() / "cloud-machine.json")
      << R"({"chatId":"c1","repositoryUrl":"https://github.com/acme/app","checkoutPath":"/w/app",)"
      << R"("baseBranch":"","extra":1})";
  auto spec = read_cloud_machine_spec(dir.path());
  // Both layers must hold a value before the double dereferences that follow.
  ASSERT_TRUE(spec && *spec);
  EXPECT_EQ((*spec)->chat_id, "c1");
  EXPECT_EQ((*spec)->repository, "https://github.com/acme/app");
  EXPECT_EQ((*spec)->checkout_path, fs::path("/w/app"));
  EXPECT_FALSE((*spec)->base_branch);
}

// Each unusable description: its case, what it names, and its text.
TEST(MachineSpec, UnusableDescriptionIsACaseWithItsText) {
  repos::testing::TempDir dir;
  const fs::path file = dir.path() / "cloud-machine.json";
  const std::string invalid = "invalid cloud machine description " + file.string() + ": ";
  // `subject` is empty for the cases that name no field, matching the default the reader passes.
  struct Row {
    const char* body;
    Case what;
    const char* subject;
    std::string text;
  };
  // The last three rows carry a valid chatId, because it is checked first and would otherwise hide
  // the error under test. Number, array and boolean stand in turn for a value that is not text.
  const Row rows[] = {
      {"[1]", Case::NotObject, "", invalid + "expected a JSON object"},
      {"{}", Case::MissingChatId, "", invalid + "missing field `chatId`"},
      {R"({"chatId":7})", Case::NotText, "chatId",
       invalid + "invalid type for `chatId`: expected a string"},
      {R"({"chatId":"c","repositoryUrl":1})", Case::NotText, "repositoryUrl",
       invalid + "invalid type for `repositoryUrl`: expected a string"},
      {R"({"chatId":"c","checkoutPath":[]})", Case::NotText, "checkoutPath",
       invalid + "invalid type for `checkoutPath`: expected a string"},
      {R"({"chatId":"c","baseBranch":false})", Case::NotText, "baseBranch",
       invalid + "invalid type for `baseBranch`: expected a string"},
  };
  for (const auto& row : rows) {
    // Adds the row's JSON to a failure message, since all rows share the same assertions.
    SCOPED_TRACE(row.body);
    // Truncates, so nothing of a longer previous row remains behind the new body.
    std::ofstream(file, std::ios::trunc) << row.body;
    auto spec = read_cloud_machine_spec(dir.path());
    ASSERT_FALSE(spec);
    EXPECT_EQ(spec.error().what, row.what);
    EXPECT_EQ(spec.error().subject, row.subject);
    EXPECT_EQ(spec.error().path, file);
    EXPECT_EQ(to_string(spec.error()), row.text);
  }

  // Kept out of the table because the reason comes from the parser: the test asks only that it is
  // not empty and that the text repeats it unchanged.
  std::ofstream(file, std::ios::trunc) << "{not json";
  auto syntax = read_cloud_machine_spec(dir.path());
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().what, Case::Syntax);
  EXPECT_FALSE(syntax.error().subject.empty());
  EXPECT_EQ(to_string(syntax.error()), invalid + syntax.error().subject);
}

TEST(MachineSpec, UnreadableFileKeepsTheSystemsReason) {
  repos::testing::TempDir dir;
  // A folder under the file's name exists but cannot be read as a file, which gives an error other
  // than "no such file" without touching permissions.
  fs::create_directories(dir.path() / "cloud-machine.json");
  auto spec = read_cloud_machine_spec(dir.path());
  ASSERT_FALSE(spec);
  EXPECT_EQ(spec.error().what, Case::Unreadable);
  // A set error code shows that the system's reason travelled with the case, and the text below is
  // built from that same code.
  EXPECT_TRUE(spec.error().error);
  EXPECT_EQ(to_string(spec.error()), "cannot read the cloud machine description " +
                                         (dir.path() / "cloud-machine.json").string() + ": " +
                                         spec.error().error.message());
}

}  // namespace
}  // namespace rovedizi::runner

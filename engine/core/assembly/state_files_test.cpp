#include "engine/core/assembly/state_files.h"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/core/assembly/core.h"
#include "engine/core/assembly/testing/files.h"
#include "store/testing/temp_store.h"

namespace rovedizi::engine {
namespace {

namespace fs = std::filesystem;
using store::testing::TempDir;

using testing::write;

std::size_t entries_in(const fs::path& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++n;
  return n;
}

TEST(ProjectActions, AnUnreadableFileStartsEmptyInsteadOfEndingTheStart) {
  TempDir dir;
  fs::create_directories(dir.path() / "project-actions.json");
  auto unreadable = read_project_actions(dir.path());
  EXPECT_TRUE(unreadable.projects.empty());
  EXPECT_TRUE(unreadable.file.damaged());
}

TEST(ProjectActions, VersionsAndEntries) {
  TempDir dir;
  const fs::path path = dir.path() / "project-actions.json";
  write(path, R"({"version":2,"projects":[{"projectRoot":"/a","actions":[]}]})");
  EXPECT_TRUE(read_project_actions(dir.path()).projects.empty());
  EXPECT_TRUE(fs::exists(path));
  write(path,
        R"({"version":1,"projects":[{"projectRoot":"/a","actions":[{"id":"x"}]},{"actions":[]}]})");
  auto file = read_project_actions(dir.path());
  ASSERT_EQ(file.projects.size(), 1u);
  EXPECT_EQ(file.projects[0].project_root, "/a");
  EXPECT_TRUE(file.file.damaged());
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(CommitCredit, TheObjectAndTheSequenceFormAndWhatDisablesIt) {
  TempDir dir;
  const auto file = dir.path() / "commit-credit.json";
  EXPECT_FALSE(read_commit_credit_enabled(file));  // missing
  const std::pair<const char*, bool> cases[] = {
      {R"({"enabled": true})", true},
      {"[true]", true},
      {R"({"other": 1, "enabled": true})", true},
      {R"({"enabled": false})", false},
      {"[false]", false},
      {"{}", false},
      {"[]", false},
      {R"({"enabled": true, "enabled": true})", false},
      {R"({"enabled": "true"})", false},
      {R"({"enabled": true} x)", false},
  };
  for (const auto& [text, enabled] : cases) {
    write(file, text);
    EXPECT_EQ(read_commit_credit_enabled(file), enabled) << text;
  }
}

}  // namespace
}  // namespace rovedizi::engine

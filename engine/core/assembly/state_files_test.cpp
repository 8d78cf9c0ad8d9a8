/*
 * Works on real files in a temporary directory. The project-action tests check that each profile
 * folder keeps its own store and that a profile without one starts from the data directory's
 * shared file. Both helpers open the store anew on each call, so results carry over from call to
 * call through a reopen. The last test runs a table of short texts through the commit-credit
 * reader.
 */
#include "engine/core/assembly/state_files.h"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/checkouts/project_actions/project_actions.h"
#include "engine/core/assembly/core.h"
#include "engine/core/assembly/testing/files.h"
#include "store/testing/temp_store.h"
#include "util/read_file.h"

namespace rovedizi::engine {
namespace {

namespace fs = std::filesystem;
using store::testing::TempDir;

using testing::write;

// The names of the actions each profile's store holds for space "s" at `root`, after a reopen.
std::vector<std::string> actions_of(const fs::path& data, const fs::path& profile,
                                    const fs::path& root) {
  auto store = open_project_actions(data, profile);
  // A failure comes back as a one-entry list, so the caller's comparison fails and prints the
  // reason; an empty list would pass for a profile without actions.
  if (!store) return {"open failed: " + to_string(store.error())};
  auto list = (*store)->list_actions("s", root);
  if (!list) return {"list failed: " + to_string(list.error())};
  std::vector<std::string> names;
  for (const auto& action : list->actions) names.push_back(action.name);
  return names;
}

bool add_action(const fs::path& data, const fs::path& profile, const fs::path& root,
                const std::string& name) {
  auto store = open_project_actions(data, profile);
  if (!store) return false;
  project_actions::ActionDraft draft{name, "make", project_actions::ProjectActionIcon::build};
  // With nullopt as the third argument the action is added beside those present: "New" after "Old"
  // leaves both.
  return (*store)->upsert_action("s", root, std::nullopt, std::move(draft)).has_value();
}

TEST(ProjectActions, EachProfileKeepsItsOwnActions) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path root = dir.path() / "project";
  fs::create_directories(root);
  const fs::path first = data / "orgs" / "org_a" / "user";
  const fs::path second = data / "profiles" / "local";
  ASSERT_TRUE(add_action(data, first, root, "Build"));
  // Neither this profile nor the data directory has a file yet, so there is nothing to copy and
  // the list is empty although the first profile already holds "Build".
  EXPECT_EQ(actions_of(data, second, root), std::vector<std::string>{});
  ASSERT_TRUE(add_action(data, second, root, "Test"));
  EXPECT_EQ(actions_of(data, first, root), std::vector<std::string>{"Build"});
  EXPECT_EQ(actions_of(data, second, root), std::vector<std::string>{"Test"});
  EXPECT_TRUE(fs::is_regular_file(first / "project-actions.json"));
  EXPECT_FALSE(fs::exists(data / "project-actions.json"));
}

// The file earlier engines kept in the data directory for every profile: a profile without a
// file of its own starts from it, one with a file keeps its own, and the old file stays.
TEST(ProjectActions, AProfileWithoutAStoreStartsFromTheDataFolders) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path root = dir.path() / "project";
  fs::create_directories(root);
  const fs::path adopting = data / "profiles" / "local";
  const fs::path keeping = data / "orgs" / "org_a" / "user";
  // This profile needs its own file before the shared one exists; otherwise its first open would
  // copy the shared file and list "Old" too.
  ASSERT_TRUE(add_action(data, keeping, root, "Mine"));
  {
    // Opening the store on the data directory itself produces the shared file, without passing
    // through the adoption step.
    auto legacy = project_actions::ProjectActionsService::open_store(data);
    ASSERT_TRUE(legacy);
    project_actions::ActionDraft draft{"Old", "make", project_actions::ProjectActionIcon::build};
    ASSERT_TRUE((*legacy)->upsert_action("s", root, std::nullopt, std::move(draft)));
  }
  const std::string legacy_text = util::read_file(data / "project-actions.json").value_or("");

  EXPECT_EQ(actions_of(data, adopting, root), std::vector<std::string>{"Old"});
  EXPECT_EQ(actions_of(data, keeping, root), std::vector<std::string>{"Mine"});
  // By now the copy exists, so this open skips adoption and "New" joins "Old" in the profile's own
  // file, leaving the shared text as it was read above.
  ASSERT_TRUE(add_action(data, adopting, root, "New"));
  EXPECT_EQ(actions_of(data, adopting, root), (std::vector<std::string>{"Old", "New"}));
  EXPECT_EQ(util::read_file(data / "project-actions.json").value_or(""), legacy_text);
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
    // Opening the stream truncates the file, so no case sees text from the one before.
    write(file, text);
    EXPECT_EQ(read_commit_credit_enabled(file), enabled) << text;
  }
}

}  // namespace
}  // namespace rovedizi::engine

/*
 * Pins the exact JSON text of the worktree, settings, terminal and project action results. Whole
 * strings are compared, so key order, left-out keys and explicit nulls are all part of the check.
 * Records are first written with their optional fields absent and then with values, which shows
 * both forms of a field.
 */
#include "engine/wire/rpc_types/worktree_results.h"

#include <gtest/gtest.h>

#include "engine/wire/rpc_types/testing/support.h"

namespace rovedizi::rpc_types {
namespace {

using testing::written;

TEST(WorktreeResultsWrite, WorktreesAndSettings) {
  // The last three fields are `Omitted` and empty, so their keys vanish instead of appearing as
  // null.
  CreateWorktreeResult created{"/r", "/w", "b", "n", {}, {}, {}};
  EXPECT_EQ(written(created), R"({"repoPath":"/r","path":"/w","branch":"b","name":"n"})");
  // With the two fields before it still absent, the error must follow `name` after a single comma:
  // skipped fields add no separator.
  created.setupError = "no action";
  EXPECT_EQ(written(created),
            R"({"repoPath":"/r","path":"/w","branch":"b","name":"n","setupError":"no action"})");
  // Assigned after `setupError` but written before it, because the order comes from the described
  // member list.
  created.checkoutId = "k";
  created.setupAction = ProjectActionRun{"a", "Test", {"t", "/w", "/bin/zsh"}};
  EXPECT_EQ(written(created),
            R"({"repoPath":"/r","path":"/w","branch":"b","name":"n","checkoutId":"k",)"
            R"("setupAction":{"actionId":"a","actionName":"Test","terminal":{"id":"t","cwd":"/w",)"
            R"("shell":"/bin/zsh"}},"setupError":"no action"})");

  // The empty last field is `OrNull`, so its key stays with null; readers can rely on the key
  // being there.
  WorktreeSettingsResult settings{{}, "/d", "/d", {}};
  EXPECT_EQ(written(settings),
            R"({"settings":{"useCustomDirectory":false,"customDirectory":null},)"
            R"("defaultDirectory":"/d","effectiveDirectory":"/d","environmentOverride":null})");
  settings.settings.useCustomDirectory = true;
  settings.settings.customDirectory = "/c";
  settings.environmentOverride = "/env";
  EXPECT_EQ(written(settings),
            R"({"settings":{"useCustomDirectory":true,"customDirectory":"/c"},)"
            R"("defaultDirectory":"/d","effectiveDirectory":"/d","environmentOverride":"/env"})");
  EXPECT_EQ(written(TerminalInfo{"t", "/", "sh"}), R"({"id":"t","cwd":"/","shell":"sh"})");
}

TEST(WorktreeResultsWrite, ProjectActions) {
  // Plain vectors have no absent form, so empty lists are written as `[]`.
  ProjectActionsResult none{"s", {}, {}, {}};
  EXPECT_EQ(written(none),
            R"({"spaceId":"s","actions":[],"importableActions":[],"projectFileIssue":null})");
  ProjectActionsResult some{"s",
                            {{"1", "Build", "make", ActionIcon::build, true}},
                            {{"Lint", "make lint", ActionIcon::lint, false}},
                            std::string("The action file is not valid JSON.")};
  EXPECT_EQ(
      written(some),
      R"({"spaceId":"s","actions":[{"id":"1","name":"Build","command":"make","icon":"build",)"
      R"("runOnWorktreeCreate":true}],"importableActions":[{"name":"Lint","command":"make lint",)"
      R"("icon":"lint","runOnWorktreeCreate":false}],)"
      R"("projectFileIssue":"The action file is not valid JSON."})");

  // The variant adds no tag or wrapper: only the alternative's own `ready` value tells the two
  // shapes apart, so its default initializer matters.
  EXPECT_EQ(written(TakeProjectActionSetupResult{SetupNotReady{}}), R"({"ready":false})");
  EXPECT_EQ(written(TakeProjectActionSetupResult{SetupReady{}}),
            R"({"ready":true,"setupAction":null,"setupError":null})");
  SetupReady ready;
  ready.setupAction = ProjectActionRun{"a", "A", {"t", "/", "sh"}};
  EXPECT_EQ(written(TakeProjectActionSetupResult{ready}),
            R"({"ready":true,"setupAction":{"actionId":"a","actionName":"A",)"
            R"("terminal":{"id":"t","cwd":"/","shell":"sh"}},"setupError":null})");
}

}  // namespace
}  // namespace rovedizi::rpc_types

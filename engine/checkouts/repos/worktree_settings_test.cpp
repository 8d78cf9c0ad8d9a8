#include "engine/checkouts/repos/worktree_settings.h"

#include <unistd.h>

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "engine/checkouts/repos/testing/git_fixture.h"
#include "util/read_file.h"
#include "util/testing/edge_texts.h"

namespace rovedizi::repos {
namespace {

namespace fs = std::filesystem;
using testing::run;
using testing::TempDir;

util::EnvLookup table(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

class WorktreeSettingsTest : public ::testing::Test {
 protected:
  std::shared_ptr<WorktreeSettingsState> state(std::map<std::string, std::string> env = {}) {
    env.emplace("HOME", home.string());
    auto s = std::make_shared<WorktreeSettingsState>();
    init_worktree_settings(*s, data, table(env));
    return s;
  }
  std::expected<rpc_types::WorktreeSettingsResult, engine::EngineError> set(
      const std::shared_ptr<WorktreeSettingsState>& s, bool use,
      std::optional<std::string> folder) {
    rpc_types::WorktreeSettings wanted;
    wanted.useCustomDirectory = use;
    if (folder) wanted.customDirectory = *folder;
    return run(set_worktree_settings(s, wanted, home));
  }
  static std::string text(
      const std::expected<rpc_types::WorktreeSettingsResult, engine::EngineError>& r) {
    return r ? std::string("ok") : engine::to_string(r.error());
  }

  TempDir tmp;
  fs::path home = tmp.path() / "home";
  fs::path data = tmp.path() / "data";
};

TEST_F(WorktreeSettingsTest, DefaultsFollowHomeNotDataDirectory) {
  auto s = state();
  auto view = worktree_settings_view(*s);
  EXPECT_EQ(view.defaultDirectory, (home / ".rovedizi" / "worktrees").string());
  EXPECT_EQ(view.effectiveDirectory, view.defaultDirectory);
  EXPECT_FALSE(view.environmentOverride);
  EXPECT_FALSE(*view.settings.useCustomDirectory);
  EXPECT_EQ(s->settings_file, data / "worktree-settings.json");
}

TEST_F(WorktreeSettingsTest, HomeFallsBackToUserProfileThenRoot) {
  EXPECT_EQ(home_dir(table({{"HOME", ""}, {"USERPROFILE", "/p"}})), fs::path("/p"));
  EXPECT_EQ(home_dir(table({})), fs::path("/"));
  WorktreeSettingsState s;
  init_worktree_settings(s, data, table({}));
  EXPECT_EQ(s.default_root, fs::path("/.rovedizi/worktrees"));
}

TEST_F(WorktreeSettingsTest, EnvironmentOverrideWinsAndRefusesEveryChange) {
  auto s = state({{"ROVEDIZI_WORKTREES_DIR", "relative/wt"}});
  auto view = worktree_settings_view(*s);
  EXPECT_EQ(view.environmentOverride, std::optional<std::string>("relative/wt"));
  EXPECT_EQ(view.effectiveDirectory, "relative/wt");
  EXPECT_EQ(effective_root(*s), fs::path("relative/wt"));
  const std::string refusal =
      "Worktree location is controlled by ROVEDIZI_WORKTREES_DIR on this device";
  EXPECT_EQ(text(set(s, true, (tmp.path() / "x").string())), refusal);
  EXPECT_EQ(text(set(s, false, std::nullopt)), refusal);
  EXPECT_FALSE(fs::exists(data / "worktree-settings.json"));

  auto empty = state({{"ROVEDIZI_WORKTREES_DIR", ""}});
  EXPECT_FALSE(worktree_settings_view(*empty).environmentOverride);
}

TEST_F(WorktreeSettingsTest, TildeFolderIsCreatedAndStoredCanonical) {
  fs::create_directories(home);
  auto s = state();
  auto view = set(s, true, "  ~/Worktrees ");
  ASSERT_TRUE(view) << text(view);
  fs::path stored = fs::canonical(home / "Worktrees");
  EXPECT_EQ(view->settings.customDirectory, std::optional<std::string>(stored.string()));
  EXPECT_EQ(view->effectiveDirectory, stored.string());
  EXPECT_EQ(effective_root(*s), stored);
  auto file = util::read_file(data / "worktree-settings.json");
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, "{\n  \"useCustomDirectory\": true,\n  \"customDirectory\": \"" +
                       stored.string() + "\"\n}\n");
  // A fresh start reads the stored choice back.
  EXPECT_EQ(effective_root(*state()), stored);
  // No write-check file is left behind.
  for (const auto& entry : fs::directory_iterator(stored)) ADD_FAILURE() << entry.path();
}

TEST_F(WorktreeSettingsTest, FolderCheckTable) {
  fs::create_directories(home);
  struct Case {
    std::string requested;
    std::string outcome;  // "ok" or the error text
  };
  const std::string not_absolute = "Choose an absolute folder path on the selected device";
  const std::string in_git = "Choose a folder outside Git's .git directory";
  const Case cases[] = {
      {"~", "ok"},
      {"~other/x", not_absolute},
      {"relative/x", not_absolute},
      {"   ", not_absolute},
      {"", not_absolute},
      {(tmp.path() / "x" / ".GIT" / "y").string(), in_git},
      {(tmp.path() / ".git").string(), in_git},
      {(tmp.path() / "plain").string(), "ok"},
  };
  for (const auto& c : cases) {
    auto checked = check_worktree_folder(c.requested, home);
    EXPECT_EQ(checked ? std::string("ok") : engine::to_string(checked.error()), c.outcome)
        << c.requested;
  }
  EXPECT_EQ(check_worktree_folder("~", home).value(), fs::canonical(home));
  EXPECT_FALSE(fs::exists(tmp.path() / "x")) << "refused before anything was created";
}

TEST_F(WorktreeSettingsTest, LinkIntoGitFolderIsRefusedAfterResolving) {
  testing::isolate_git_env();
  testing::init_repo(tmp.path() / "repo");
  fs::create_directory_symlink(tmp.path() / "repo" / ".git", tmp.path() / "sneaky");
  auto checked = check_worktree_folder((tmp.path() / "sneaky" / "wt").string(), home);
  ASSERT_FALSE(checked);
  EXPECT_EQ(engine::to_string(checked.error()), "Choose a folder outside Git's .git directory");
}

TEST_F(WorktreeSettingsTest, UnwritableFolderIsAnIoErrorAndStoresNothing) {
  if (::geteuid() == 0) {
    // Root writes through permission bits; the process folder of procfs refuses even root.
    auto view = set(state(), true, "/proc/self");
    ASSERT_FALSE(view);
    EXPECT_TRUE(engine::to_string(view.error()).starts_with("io: ")) << text(view);
    EXPECT_FALSE(fs::exists(data / "worktree-settings.json"));
    return;
  }
  fs::path locked = tmp.path() / "locked";
  fs::create_directories(locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  auto s = state();
  auto view = set(s, true, locked.string());
  fs::permissions(locked, fs::perms::owner_all);
  ASSERT_FALSE(view);
  EXPECT_EQ(engine::to_string(view.error()), "io: Permission denied");
  EXPECT_TRUE(fs::is_empty(locked));
  EXPECT_FALSE(fs::exists(data / "worktree-settings.json"));
}

TEST_F(WorktreeSettingsTest, SwitchingOffKeepsTheCheckedFolderAndNullClearsIt) {
  auto s = state();
  ASSERT_TRUE(set(s, true, (tmp.path() / "chosen").string()));
  const std::string chosen = fs::canonical(tmp.path() / "chosen").string();

  auto off = set(s, false, "/elsewhere");
  ASSERT_TRUE(off) << text(off);
  EXPECT_EQ(off->settings.customDirectory, std::optional<std::string>(chosen));
  EXPECT_EQ(off->effectiveDirectory, off->defaultDirectory);
  EXPECT_FALSE(fs::exists("/elsewhere"));

  auto cleared = set(s, false, std::nullopt);
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->settings.customDirectory);
  EXPECT_EQ(cleared->effectiveDirectory, cleared->defaultDirectory);
}

TEST_F(WorktreeSettingsTest, CustomFolderSwitchedOnNeedsAFolder) {
  EXPECT_EQ(text(set(state(), true, std::nullopt)), "Choose a worktree folder");
}

TEST_F(WorktreeSettingsTest, LenientLoading) {
  fs::create_directories(data);
  const std::pair<std::string, StoredWorktreeSettings> cases[] = {
      {R"({"useCustomDirectory": true, "customDirectory": "rel/x"})", {}},
      {R"({"useCustomDirectory": true, "customDirectory": ""})", {}},
      {R"({"useCustomDirectory": true})", {}},
      {R"({"useCustomDirectory": "yes"})", {}},
      {"not json", {}},
      {R"({"useCustomDirectory": false, "customDirectory": "/kept"})", {false, "/kept"}},
      {R"({"useCustomDirectory": true, "customDirectory": "/w"})", {true, "/w"}},
      // Its members in their order, as an array.
      {R"([true, "/w"])", {true, "/w"}},
      {R"([false])", {false, std::nullopt}},
      {R"([true, "/w", 1])", {}},
      // A member given twice spoils the file; other keys are skipped, repeated or not.
      {R"({"useCustomDirectory": true, "customDirectory": "/w", "customDirectory": "/w"})", {}},
      {R"({"x": 1, "customDirectory": "/w", "x": {"k": 1, "k": 2}})", {false, "/w"}},
  };
  for (const auto& [content, expected] : cases) {
    std::ofstream(data / "worktree-settings.json") << content;
    EXPECT_EQ(load_worktree_settings(data / "worktree-settings.json"), expected) << content;
  }
  EXPECT_EQ(load_worktree_settings(data / "missing.json"), StoredWorktreeSettings{});
}

TEST(WorktreeSettingsTextTest, NullFolder) {
  EXPECT_EQ(worktree_settings_text({}),
            "{\n  \"useCustomDirectory\": false,\n  \"customDirectory\": null\n}\n");
}

// The settings file keeps a custom folder of any text a call can give: what its writer writes reads
// back unchanged when the file is loaded again.
TEST(WorktreeSettingsFile, CustomFoldersAtTheEdgesOfTextReadBack) {
  for (const std::string& text : util::testing::edge_texts()) {
    SCOPED_TRACE(text.substr(0, 16));
    TempDir dir;
    const fs::path file = dir.path() / "worktree-settings.json";
    const StoredWorktreeSettings settings{true, "/" + text};
    std::ofstream(file, std::ios::binary) << worktree_settings_text(settings);
    EXPECT_EQ(load_worktree_settings(file), settings);
  }
}

}  // namespace
}  // namespace rovedizi::repos

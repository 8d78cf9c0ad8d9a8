// The MCP server names a folder's own OpenCode configuration gives, and the file through which it
// would load a plugin, read from real files.

#include "harness/opencode/folder_config.h"

#include <gtest/gtest.h>

#include "harness/testing/temp_dir.h"

namespace rovedizi::harness::opencode {
namespace {

using Names = std::optional<std::vector<std::string>>;

// Files in the folder, above it and in the .opencode folders of both, in JSON with comments and
// trailing commas; each name once.
TEST(OpencodeFolderConfig, NamesEveryServerOfTheFolderAndAbove) {
  testing::TempDir dir;
  dir.file("opencode.jsonc", "// top\n{\"mcp\": {\"top\": {\"type\": \"local\"},},}");
  dir.file(".opencode/opencode.json", R"({"mcp": {"hidden": {"type": "remote"}}})");
  dir.file("sub/opencode.json", R"({"mcp": {"top": {"enabled": true}, "sub": {}}})");
  dir.file("sub/.opencode/opencode.jsonc", R"({"command": {"x": {"template": "y"}}})");
  EXPECT_EQ(folder_mcp_names(dir.path() / "sub"),
            Names(std::vector<std::string>{"top", "sub", "hidden"}));
  EXPECT_EQ(folder_mcp_names(dir.path() / "sub" / "." / "deeper" / ".."),
            Names(std::vector<std::string>{"top", "sub", "hidden"}));
}

TEST(OpencodeFolderConfig, AFolderWithoutConfigurationNamesNone) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "a");
  dir.file(".opencode", "not a folder");
  EXPECT_EQ(folder_mcp_names(dir.path() / "a"), Names(std::vector<std::string>{}));
}

// A file read otherwise than OpenCode reads it, or not at all, gives no names.
TEST(OpencodeFolderConfig, AFileThatCannotBeReadForSureGivesNone) {
  const std::string big = "{\"a\": \"" + std::string((1 << 20) + 1, 'x') + "\"}";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"opencode.json", R"({"mcp": {"{env:NAME}": {"type": "local"}}})"},
      {"opencode.json", R"({"mcp": {"a": {"type": "local"}}, "b": "{file:names.txt}"})"},
      {"opencode.json", R"({"mcp": [1]})"},
      {"opencode.json", R"({"mcp": null})"},
      {"opencode.json", R"({"mcp": {"a": {}}, "mcp": {"b": {}}})"},
      {"opencode.json", R"({"mcp": {"a": {}, "a": {"type": "local"}}})"},
      {"opencode.json", "[1]"},
      {"opencode.json", "{\"mcp\": "},
      {".opencode/opencode.jsonc", "{\"mcp\": {\"a\": 1"},
      {"opencode.jsonc", big},
      {"opencode.json/inner", "{}"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name + " " + text.substr(0, 80));
    testing::TempDir dir;
    dir.file(name, text);
    EXPECT_EQ(folder_mcp_names(dir.path()), std::nullopt);
  }
}

// The file found for a folder (relative to `root`), with what it was found for.
std::string found_in(const std::filesystem::path& folder, const std::filesystem::path& root,
                     const std::optional<std::filesystem::path>& home = std::nullopt) {
  auto found = folder_plugin(folder, home);
  if (!found) return "none";
  return std::string(found->finding == PluginFinding::Loads ? "loads " : "unchecked ") +
         found->file.lexically_relative(root).string();
}

// Each way a checkout's files load a plugin: a module in either plugin folder (hidden names
// too), an entry of either key in any of the four configuration files.
TEST(OpencodeFolderPlugin, FindsEveryWayAFolderLoadsAPlugin) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {".opencode/plugin/x.js", "export default {}"},
      {".opencode/plugins/x.ts", "export default {}"},
      {".opencode/plugins/.hidden.js", ""},
      {"opencode.json", R"({"plugin": ["./x.js"]})"},
      {"opencode.jsonc", "// c\n{\"plugin\": [\"some-package\"],}"},
      {".opencode/opencode.json", R"({"plugins": [{"package": "./x.js"}]})"},
      {".opencode/opencode.jsonc", R"({"plugin": "./x.js"})"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    testing::TempDir dir;
    std::filesystem::create_directories(dir.path() / ".git");
    dir.file(name, text);
    EXPECT_EQ(found_in(dir.path(), dir.path()), "loads " + name);
  }
}

// Folders above the working folder count up to the checkout's root (a ".git" folder or file),
// through a link too; the user's home folder does not.
TEST(OpencodeFolderPlugin, LooksUpToTheCheckoutsRootAndNotIntoHome) {
  testing::TempDir dir;
  dir.file("opencode.json", R"({"plugin": ["./above.js"]})");
  dir.file("repo/.git", "gitdir: ../elsewhere");
  dir.file("repo/.opencode/plugin/x.js", "");
  std::filesystem::create_directories(dir.path() / "repo/sub/deeper");
  EXPECT_EQ(found_in(dir.path() / "repo/sub/deeper", dir.path()),
            "loads repo/.opencode/plugin/x.js");
  std::filesystem::remove(dir.path() / "repo/.opencode/plugin/x.js");
  EXPECT_EQ(found_in(dir.path() / "repo/sub/deeper", dir.path()), "none");
  // Without a checkout root the folders above count, up to the home folder.
  std::filesystem::remove(dir.path() / "repo/.git");
  EXPECT_EQ(found_in(dir.path() / "repo/sub", dir.path()), "loads opencode.json");
  EXPECT_EQ(found_in(dir.path() / "repo/sub", dir.path(), dir.path()), "none");
  // A link to the checkout is followed.
  std::filesystem::create_directories(dir.path() / "real/.git");
  dir.file("real/.opencode/plugins/y.js", "");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "repo/sub/link");
  EXPECT_EQ(found_in(dir.path() / "repo/sub/link", dir.path(), dir.path()),
            "loads repo/sub/link/.opencode/plugins/y.js");
}

// No plugin: an empty list, other files in the plugin folders, a plugin folder that is a file.
TEST(OpencodeFolderPlugin, AFolderWithoutPluginsHasNone) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / ".git");
  dir.file("opencode.json", R"({"plugin": [], "mcp": {}})");
  dir.file(".opencode/plugin/readme.md", "not a module");
  dir.file(".opencode/plugins", "a file");
  dir.file(".opencode/command/x.md", "hi");
  EXPECT_EQ(found_in(dir.path(), dir.path()), "none");
}

// A configuration file that cannot be read the way OpenCode reads it may name a plugin.
TEST(OpencodeFolderPlugin, AFileThatCannotBeReadForSureIsNamed) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"opencode.json", R"({"instructions": ["{file:x}"]})"},
      {"opencode.json", R"({"username": "{env:USER}"})"},
      {".opencode/opencode.jsonc", "{\"plugin\": "},
      {"opencode.json/inner", "{}"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name + " " + text);
    testing::TempDir dir;
    std::filesystem::create_directories(dir.path() / ".git");
    dir.file(name, text);
    auto file = std::filesystem::path(name);
    if (file.filename() == "inner") file = file.parent_path();
    EXPECT_EQ(found_in(dir.path(), dir.path()), "unchecked " + file.string());
  }
}

TEST(OpencodeFolderPlugin, TheRefusalNamesTheFile) {
  EXPECT_EQ(to_string(FolderPlugin{PluginFinding::Loads, "/c/.opencode/plugin/x.js"}),
            "A read-only chat cannot use OpenCode in this folder: /c/.opencode/plugin/x.js loads "
            "plugins, which OpenCode runs whatever the chat may do");
  EXPECT_EQ(to_string(FolderPlugin{PluginFinding::Unchecked, "/c/opencode.json"}),
            "A read-only chat cannot use OpenCode in this folder: /c/opencode.json cannot be "
            "checked for plugins");
}

}  // namespace
}  // namespace rovedizi::harness::opencode

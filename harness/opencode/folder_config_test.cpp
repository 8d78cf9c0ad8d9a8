// The MCP server names a folder's own OpenCode configuration gives, read from real files.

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

}  // namespace
}  // namespace rovedizi::harness::opencode

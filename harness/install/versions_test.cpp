/*
 * Checks the functions that find a version in a tool's output, compare versions, read an update
 * verdict and tell from an install path which package manager put a program there. The larger
 * tests are tables of input beside expected result, and a failing row prints its input. Only the
 * npm test creates files, in a temporary folder.
 */
#include "harness/install/versions.h"

#include <gtest/gtest.h>

#include "harness/testing/temp_dir.h"

namespace rovedizi::harness::install {
namespace {

TEST(ExtractVersion, TokenRuleAndBuildLabel) {
  struct Case {
    HarnessKind kind;
    std::string output;
    std::optional<std::string> version;
  };
  // A version needs digits around its dots: `2024`, `1..2` and `1.2.` give none, and `v20` is
  // passed over for `3.1`. For Antigravity the build label wins over other text; `1.3.0` on the
  // first line serves when the label holds no version, but on a later line without a label it does
  // not.
  std::vector<Case> cases = {
      {HarnessKind::Codex, "codex-cli 0.46.0", "0.46.0"},
      {HarnessKind::ClaudeCode, "2.0.14 (Claude Code)", "2.0.14"},
      {HarnessKind::Opencode, "opencode v1.2.3", "1.2.3"},
      {HarnessKind::Pi, "pi 0.85.1-beta.2", "0.85.1-beta.2"},
      {HarnessKind::Pi, "build 2024", std::nullopt},
      {HarnessKind::Pi, "version 1..2", std::nullopt},
      {HarnessKind::Pi, "1.2.", std::nullopt},
      {HarnessKind::Pi, "Node v20, tool 3.1", "3.1"},
      {HarnessKind::Antigravity, "Antigravity\nBuild label: agy_acp_server_1.2.1\n", "1.2.1"},
      {HarnessKind::Antigravity, "Antigravity 1.3.0\nBuild label: nightly\n", "1.3.0"},
      {HarnessKind::Antigravity, "Antigravity\nversion 1.3.0\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_version(c.kind, c.output), c.version) << c.output;
  EXPECT_EQ(last_version_token("current 0.9.1, latest 0.9.4"), "0.9.4");
}

TEST(IsNewerVersion, Table) {
  struct Case {
    std::string candidate, baseline;
    bool newer;
  };
  // Missing parts count as zero, so `1.2` equals `1.2.0`; parts compare as numbers, so 10 beats 9,
  // also inside a pre-release. A pre-release ranks below its release, and an unreadable version on
  // either side gives false.
  std::vector<Case> cases = {
      {"1.2", "1.2.0", false},
      {"1.10.0", "1.9.9", true},
      {"1.2.3", "1.2.3-beta.1", true},
      {"1.2.3-beta.2", "1.2.3-beta.10", false},
      {"1.2.3-rc.1", "1.2.3-beta.9", true},
      {"1.2.3-beta.1.1", "1.2.3-beta.1", true},
      {"1.2.3-1", "1.2.3", false},
      {"x", "1.0.0", false},
      {"1.0.0", "x", false},
      {"v2.0.0", "1.9.0", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_newer_version(c.candidate, c.baseline), c.newer)
        << c.candidate << " vs " << c.baseline;
}

TEST(HermesVerdict, Lines) {
  EXPECT_EQ(hermes_verdict("\xE2\x9C\x93 Already up to date."), Verdict::UpToDate);
  EXPECT_EQ(hermes_verdict("Update available: 3 commits behind"), Verdict::UpdateAvailable);
  EXPECT_EQ(hermes_verdict("Update available (behind 2)."), Verdict::UpdateAvailable);
  EXPECT_EQ(hermes_verdict("nothing to say"), std::nullopt);
}

TEST(ClassifySource, PathRules) {
  EXPECT_EQ(classify_source("/home/u/.nvm/versions/node/v20/bin/pi"), "npm");
  EXPECT_EQ(classify_source("/home/u/.cargo/bin/x"), "cargo");
  EXPECT_EQ(classify_source("/opt/homebrew/bin/x"), "homebrew");
  EXPECT_EQ(classify_source("/usr/local/bin/x"), "vendor");
  // Both the cargo and the npm rule fit this path; cargo has to win.
  EXPECT_EQ(classify_source("/a/.cargo/bin/node_modules/x"), "cargo");
}

TEST(Homebrew, RecognitionAndLines) {
  // The `brew` program is derived from the prefix before `Cellar` or `Caskroom`, and the last
  // field is true for a cask.
  EXPECT_EQ(homebrew_install_of("/usr/local/Cellar/claude-code/2.0.1/bin/claude"),
            (HomebrewInstall{"/usr/local/bin/brew", "claude-code", false}));
  EXPECT_EQ(homebrew_install_of("/opt/homebrew/Caskroom/codex/0.46.0/codex"),
            (HomebrewInstall{"/opt/homebrew/bin/brew", "codex", true}));
  EXPECT_TRUE(homebrew_install_of("/opt/homebrew/Cellar/node@22/22.1.0/libexec/bin/x"));
  EXPECT_FALSE(homebrew_install_of("/usr/local/Cellar/claude-code.rb/x/bin/claude"));
  EXPECT_FALSE(homebrew_install_of("/usr/local/bin/claude"));
  EXPECT_FALSE(homebrew_install_of("/opt/homebrew/Cellar/node/22.1.0/share/x"));
  EXPECT_TRUE(is_brew_upgrade_line("`brew upgrade --cask codex`"));
  EXPECT_FALSE(is_brew_upgrade_line("brew install codex"));
}

TEST(NpmLocationKey, PrefixBeforeNodeModules) {
  harness::testing::TempDir dir;
  auto program = dir.file("lib/node_modules/pkg/cli.js", "x");
  // The key leaves out `lib` as well as `node_modules`. The expected path is made canonical
  // because the temporary folder may itself be reached through a link.
  EXPECT_EQ(npm_location_key(program), "npm:" + std::filesystem::canonical(dir.path()).string());
  auto loose = dir.file("bin/tool", "x");
  EXPECT_EQ(npm_location_key(loose), std::nullopt);
}

}  // namespace
}  // namespace rovedizi::harness::install

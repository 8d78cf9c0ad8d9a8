// The update service's faults, one text per case, and the families its plans refuse.
#include "harness/install/update_plan.h"

#include <gtest/gtest.h>

#include "harness/install/install_error.h"
#include "harness/testing/temp_dir.h"

namespace rovedizi::harness::install {
namespace {

namespace fs = std::filesystem;
using harness::testing::TempDir;

// The update service's own failures: each case's text as the status record shows it.
TEST(UpdateFault, EachCaseHasItsText) {
  using Kind = UpdateFault::Kind;
  const auto feed = FeedError::of(FeedError::Feed::LatestVersion, FeedError::Kind::NoVersion);
  // Exit status 1 in a wait status.
  auto with_api = UpdateFault::program(process::UpdaterError::exited("brew", 1 << 8, {}));
  with_api.api = FeedError::of(FeedError::Feed::Homebrew, FeedError::Kind::NoVersion);
  auto lookup = UpdateFault::of(Kind::Lookup);
  lookup.lookup = InstallError::of(InstallError::Kind::NoProgram);
  auto lost = lookup;
  lost.verifying = true;
  auto unread = UpdateFault::of(Kind::NoVersion);
  unread.verifying = true;
  auto no_brew = UpdateFault::of(Kind::NoHomebrew);
  no_brew.path = "/opt/homebrew/bin/brew";
  auto behind = UpdateFault::versions(Kind::HomebrewBehind, "1.0.0", "1.1.0");
  behind.words = "brew upgrade --formula pi";
  const struct {
    UpdateFault fault;
    std::string text;
  } cases[] = {
      {UpdateFault::of_feed(feed), "latest-version response contained no version"},
      {UpdateFault::program({process::UpdaterError::Kind::TimedOut, "pi"}), "pi timed out"},
      {with_api, "Homebrew version response contained no version; brew exited with exit status: 1"},
      {lookup, "agent CLI executable is unavailable"},
      {lost, "post-update verification failed: agent CLI executable is unavailable"},
      {UpdateFault::of(Kind::NoVersion), "command returned no recognizable version"},
      {unread, "post-update verification failed: command returned no recognizable version"},
      {UpdateFault::of(Kind::NoVerdict), "Hermes update check returned no recognizable verdict"},
      {no_brew, "Homebrew was not found at /opt/homebrew/bin/brew"},
      {UpdateFault::of(Kind::ManualUpdate), "this provider requires a manual update"},
      {UpdateFault::of(Kind::PackageManager), "update Claude Code with its package manager"},
      {UpdateFault::versions(Kind::Older, "1.0.0", "1.1.0"),
       "verification returned 1.0.0, older than expected 1.1.0"},
      {behind,
       "Homebrew is still on 1.0.0. 1.1.0 is not available from `brew upgrade --formula "
       "pi` yet"},
      {UpdateFault::versions(Kind::HomebrewOlder, "1.0.0", "1.1.0"),
       "Homebrew upgrade left the CLI on 1.0.0, older than expected 1.1.0"},
      {UpdateFault::of(Kind::ReleaseChanged),
       "the Antigravity release changed; check for updates again"},
      {UpdateFault::of_server(HarnessError::adapter_install("the archive contains no files")),
       "adapter install failed: the archive contains no files"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.fault), c.text);
    // An install error that keeps the fault shows the same text.
    EXPECT_EQ(to_string(InstallError::update(util::KeptError(c.fault))), c.text);
  }
}

// A family that the service does not update answers its refusal as a case.
TEST(UpdateFault, PlansRefuseAsTheirCases) {
  TempDir dir;
  const auto program = dir.path() / "agy";
  // A path that does not exist stays as written, so no machine's own install decides the plan.
  const struct {
    HarnessKind kind;
    fs::path executable;
    UpdateFault::Kind want;
  } cases[] = {
      {HarnessKind::Antigravity, program, UpdateFault::Kind::ManualUpdate},
      {HarnessKind::Codex, program, UpdateFault::Kind::ManualUpdate},
      {HarnessKind::ClaudeCode, "/usr/bin/rovedizi-test-claude", UpdateFault::Kind::PackageManager},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable.string());
    auto plan = choose_update_plan(c.kind, c.executable);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().kind, c.want);
  }
  EXPECT_TRUE(choose_update_plan(HarnessKind::Pi, program));
}

}  // namespace
}  // namespace rovedizi::harness::install

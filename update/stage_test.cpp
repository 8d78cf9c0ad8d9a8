#include "update/stage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "app/testing/child.h"
#include "tests/fakes/release_feed.h"
#include "update/layout.h"

namespace rovedizi::update {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class UpdateStage : public ::testing::Test {
 protected:
  Manifest release(const std::string& version, std::optional<std::string> sha) const {
    Manifest out;
    out.version = version;
    if (sha) out.files[asset_name(version)].sha256 = *sha;
    return out;
  }
  std::expected<fs::path, UpdateError> stage(const Manifest& m) const {
    return download_and_stage_blocking(root, m, feed.url());
  }

  tests::ReleaseFeed feed;
  app::testing::TempDir dir;
  fs::path root = dir.path() / "app";
  void SetUp() override { fs::create_directories(root); }
};

TEST_F(UpdateStage, StagesAVerifiedReleaseOnceWithAnyCaseOfDigest) {
  const auto sha = feed.add_release(asset_name("0.5.0"), "rovedizi 0.5.0");
  auto staged = stage(release("0.5.0", "  " + upper(sha) + " "));
  ASSERT_TRUE(staged) << staged.error().text();
  EXPECT_EQ(*staged, root / "0.5.0");
  EXPECT_TRUE(fs::exists(root / "0.5.0" / "rovedizi"));
  EXPECT_EQ(entries(root), std::vector<std::string>{"0.5.0"});  // no staging folder is left
  const auto asked = feed.requests().size();
  // Staged already: nothing is downloaded again.
  ASSERT_TRUE(stage(release("0.5.0", sha)));
  EXPECT_EQ(feed.requests().size(), asked);
}

TEST_F(UpdateStage, ThisEnginesOwnVersionLinePasses) {
  const auto sha = feed.add_release(asset_name("0.5.0"), "rovedizi-engine 0.5.0");
  auto staged = stage(release("0.5.0", sha));
  ASSERT_TRUE(staged) << staged.error().text();
}

TEST_F(UpdateStage, RefusedReleasesLeaveNothingBehind) {
  const std::string a = asset_name("0.5.0");
  struct Case {
    std::string printed;
    int exit_code;
    bool top_folder;
    std::optional<std::string> digest;  // "good" for the right one
    std::string want;
  };
  const std::vector<Case> cases = {
      {"rovedizi 0.6.0", 0, true, "good",
       "staged binary reported rovedizi 0.6.0 (exit status: 0), expected \"rovedizi 0.5.0\""},
      {"rovedizi 0.5.0", 3, true, "good",
       "staged binary reported rovedizi 0.5.0 (exit status: 3), expected \"rovedizi 0.5.0\""},
      {"rovedizi 0.5.0", 0, false, "good", "tarball " + a + " did not contain a rovedizi binary"},
      // Output that is not UTF-8 is shown with its bad bytes replaced.
      {"rovedizi \xff"
       "0.5.0",
       0, true, "good",
       "staged binary reported rovedizi \xEF\xBF\xBD"
       "0.5.0 (exit status: 0), expected \"rovedizi "
       "0.5.0\""},
      {"rovedizi 0.5.0", 0, true, std::nullopt, "no checksum in release metadata for " + a},
  };
  for (const auto& c : cases) {
    const auto sha = feed.add_release(a, c.printed, c.exit_code, c.top_folder);
    auto got = stage(release("0.5.0", c.digest ? std::optional<std::string>(sha) : std::nullopt));
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().text(), c.want);
    EXPECT_TRUE(entries(root).empty()) << c.want;
  }
}

TEST_F(UpdateStage, WrongDigestIsRefusedBeforeAnythingRuns) {
  const std::string a = asset_name("0.5.0");
  const auto sha = feed.add_release(a, "rovedizi 0.5.0");
  const std::string wrong(64, 'a');
  auto got = stage(release("0.5.0", wrong));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "checksum mismatch for " + a + ": expected " + wrong + ", got " + sha);
  EXPECT_TRUE(entries(root).empty());
}

TEST_F(UpdateStage, MissingDigestDownloadsNothing) {
  feed.add_release(asset_name("0.5.0"), "rovedizi 0.5.0");
  ASSERT_FALSE(stage(release("0.5.0", std::nullopt)));
  EXPECT_TRUE(feed.requests().empty());
}

TEST_F(UpdateStage, DownloadFailuresKeepTheClientsFailure) {
  const std::string a = asset_name("0.5.0");
  const auto sha = feed.add_release(a, "rovedizi 0.5.0");
  struct Case {
    std::string feed;
    util::http::Failure::Kind kind;
    std::string message;  // the outer message; the client's failure is its cause
  };
  const std::vector<Case> cases = {
      // No such file: the answer's head is the failure.
      {feed.url() + "/missing", util::http::Failure::Kind::Status,
       "downloading " + feed.url() + "/missing/" + a},
      // The body breaks off after its head.
      {feed.origin() + "/short/feed", util::http::Failure::Kind::Transport,
       "reading download stream"},
  };
  for (const auto& c : cases) {
    auto got = download_and_stage_blocking(root, release("0.5.0", sha), c.feed);
    ASSERT_FALSE(got) << c.feed;
    const auto* failure = std::get_if<util::http::Failure>(&got.error().cause);
    ASSERT_NE(failure, nullptr) << got.error().text();
    EXPECT_EQ(failure->kind, c.kind) << got.error().text();
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_EQ(got.error().text(), c.message + ": " + failure->message);
    EXPECT_TRUE(entries(root).empty()) << c.feed;
  }
}

TEST_F(UpdateStage, VersionsThatAreNotOneFolderAreRefused) {
  for (const std::string version : {"1.2.3-beta", "../0.5.0"}) {
    auto got = stage(release(version, std::string(64, 'a')));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "invalid release version " + version);
  }
  EXPECT_TRUE(feed.requests().empty());
}

TEST_F(UpdateStage, SwapReplacesCurrentInOneRename) {
  auto not_staged = swap_current(root, "0.5.0");
  ASSERT_FALSE(not_staged);
  EXPECT_EQ(not_staged.error().text(), (root / "0.5.0").string() + " is not a staged install");
  EXPECT_FALSE(fs::is_symlink(root / "current"));
  // An executable that is a link to nothing is not a staged install either.
  fs::create_directories(root / "0.4.9");
  fs::create_symlink(root / "gone", root / "0.4.9" / "rovedizi");
  auto dangling = swap_current(root, "0.4.9");
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().text(), (root / "0.4.9").string() + " is not a staged install");
  EXPECT_FALSE(fs::is_symlink(root / "current"));
  fs::remove_all(root / "0.4.9");
  for (const std::string version : {"0.5.0", "0.6.0"}) {
    fs::create_directories(root / version);
    std::ofstream(root / version / "rovedizi") << "#!/bin/sh\n";
    ASSERT_TRUE(swap_current(root, version));
    EXPECT_EQ(fs::read_symlink(root / "current"), fs::absolute(root / version));
  }
  EXPECT_EQ(entries(root), (std::vector<std::string>{"0.5.0", "0.6.0", "current"}));
}

TEST(UpdateCommand, FailureNamesTheCommandItsStatusAndItsErrors) {
  auto got = run_command("sh", {"-c", "echo 'bad things' >&2; exit 4"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "sh -c echo 'bad things' >&2; exit 4 failed (exit status: 4): bad things");
  EXPECT_TRUE(run_command("true", {}));
  // Error output that is not UTF-8 is shown with its bad bytes replaced.
  EXPECT_EQ(run_command("sh", {"-c", "printf 'bad \\377' >&2; exit 1"}).error().text(),
            "sh -c printf 'bad \\377' >&2; exit 1 failed (exit status: 1): bad \xEF\xBF\xBD");
  EXPECT_EQ(run_command("no-such-program-here", {}).error().message(),
            "running no-such-program-here");
  // A command that could not start keeps the system's error itself.
  const auto missing = run_command("no-such-program-here", {}).error();
  const auto* code = std::get_if<std::error_code>(&missing.cause);
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(*code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(missing.text(), "running no-such-program-here: " + code->message());
  EXPECT_EQ(missing.wrapped("updating").text(),
            "updating: running no-such-program-here: " + code->message());
}

TEST(UpdateLayout, ManagedBundleOrUnmanaged) {
  using Kind = InstallLayout::Kind;
  struct Case {
    std::optional<std::string> exe;
    Kind kind;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"/home/u/.rovedizi/app/0.4.0/rovedizi-engine", Kind::Managed, "/home/u/.rovedizi/app"},
      {"/home/u/.rovedizi/app/current/rovedizi", Kind::Managed, "/home/u/.rovedizi/app"},
      {"/home/u/.rovedizi/application/rovedizi", Kind::Unmanaged, ""},
      {"/Applications/Rovedizi.app/Contents/MacOS/rovedizi", Kind::AppBundle,
       "/Applications/Rovedizi.app"},
      {"/x/Outer.app/Inner.app/Contents/MacOS/e", Kind::AppBundle, "/x/Outer.app/Inner.app"},
      {"/x/.app/Contents/MacOS/e", Kind::Unmanaged, ""},
      {"/src/rovedizi/build/app/rovedizi-engine", Kind::Unmanaged, ""},
      {std::nullopt, Kind::Unmanaged, ""},
  };
  for (const auto& c : cases) {
    auto layout = layout_of(c.exe ? std::optional<fs::path>(*c.exe) : std::nullopt, "/home/u");
    EXPECT_EQ(layout.kind, c.kind) << c.exe.value_or("none");
    EXPECT_EQ(layout.path.string(), c.path) << c.exe.value_or("none");
  }
}

TEST(UpdateLayout, InstalledVersionFromCurrentOrInfoPlist) {
  app::testing::TempDir dir;
  InstallLayout managed{InstallLayout::Kind::Managed, dir.path(), {}};
  EXPECT_EQ(installed_version(managed), std::nullopt);
  fs::create_directory_symlink(dir.path() / "0.5.0", dir.path() / "current");
  EXPECT_EQ(installed_version(managed), "0.5.0");
  EXPECT_EQ(
      bundle_short_version("<key>CFBundleShortVersionString</key>\n  <string> 0.5.0 </string>"),
      "0.5.0");
  EXPECT_EQ(bundle_short_version("<key>CFBundleShortVersionString</key><date>x</date>"),
            std::nullopt);
}

}  // namespace
}  // namespace rovedizi::update

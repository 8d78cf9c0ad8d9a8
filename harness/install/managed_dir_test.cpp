/*
 * Checks the path rules, bin resolution, the marker rule and publishing against real files in
 * temporary folders. Environment variables come from an in-memory map, so the results do not
 * depend on the machine's own settings. The publishing tests pass their own lookup functions,
 * which lets them drive the rename sequence without running npm. One of them needs a second file
 * system and skips itself where there is none.
 */
#include "harness/install/managed_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "harness/testing/temp_dir.h"
#include "util/read_file.h"

namespace rovedizi::harness::install {
namespace {

namespace fs = std::filesystem;
using harness::testing::TempDir;

// The map is captured by value, so the lookup stays valid after this call returns. A variable set
// to "" comes back as an empty string, distinct from an unset one, which the override test depends
// on.
util::EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// The override is taken as the folder itself, while the data folder and the home folder get a
// suffix. An empty override counts as unset and falls through to the data folder; with no variable
// at all there is no folder rather than a default.
TEST(AdaptersDir, OverrideThenDataDirThenHome) {
  EXPECT_EQ(adapters_dir(env_of({{"ROVEDIZI_ADAPTERS_DIR", "/a"}, {"ROVEDIZI_DATA_DIR", "/d"}})),
            fs::path("/a"));
  EXPECT_EQ(adapters_dir(env_of({{"ROVEDIZI_ADAPTERS_DIR", ""}, {"ROVEDIZI_DATA_DIR", "/d"}})),
            fs::path("/d/adapters"));
  EXPECT_EQ(adapters_dir(env_of({{"HOME", "/h"}})), fs::path("/h/.rovedizi/adapters"));
  EXPECT_EQ(adapters_dir(env_of({})), std::nullopt);
}

// Covers the edges of both functions: repeated leading "@"s all go, each "/" is replaced and not
// just the first, a scope sign is not taken for a version separator, and a trailing "@" gives an
// empty version instead of "latest".
TEST(PackageNames, FolderNamesAndSpecs) {
  EXPECT_EQ(package_dir_name("@xai-official/grok"), "xai-official__grok");
  EXPECT_EQ(package_dir_name("@@a/b/c"), "a__b__c");
  EXPECT_EQ(package_dir_name("plain"), "plain");
  EXPECT_EQ(split_package_spec("@scope/tool@2.1.0"), (NpmPackageSpec{"@scope/tool", "2.1.0"}));
  EXPECT_EQ(split_package_spec("@scope/tool"), (NpmPackageSpec{"@scope/tool", "latest"}));
  EXPECT_EQ(split_package_spec("tool@"), (NpmPackageSpec{"tool", ""}));
}

// Writes package.json where resolve_package_bin looks for the package "@s/tool" under install().
struct PackageFixture {
  TempDir dir;
  fs::path install() const { return dir.path() / "install"; }
  void package_json(const std::string& body) const {
    dir.file("install/node_modules/@s/tool/package.json", body);
  }
};

// Both cli.js and o.js exist in each case, so a missing entry comes from the JSON itself, except
// for "missing.js", where the file is absent. In the second case the member named "tool" wins
// although it is written second; in the third no member has that name and the first one is used.
TEST(ResolvePackageBin, StringObjectAndMissingForms) {
  struct Case {
    std::string package_json;
    std::optional<std::string> entry;
  };
  std::vector<Case> cases = {
      {R"({"bin":"cli.js"})", "cli.js"},
      {R"({"bin":{"other":"o.js","tool":"cli.js"}})", "cli.js"},
      {R"({"bin":{"other":"o.js"}})", "o.js"},
      {R"({"bin":{}})", std::nullopt},
      {R"({"bin":["cli.js"]})", std::nullopt},
      {R"({"bin":"missing.js"})", std::nullopt},
      {R"({})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.package_json);
    PackageFixture f;
    f.package_json(c.package_json);
    f.dir.file("install/node_modules/@s/tool/cli.js", "x");
    f.dir.file("install/node_modules/@s/tool/o.js", "x");
    auto got = resolve_package_bin(f.install(), "@s/tool", "tool");
    if (c.entry) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->filename(), *c.entry);
    } else {
      EXPECT_FALSE(got);
    }
  }
}

// A package whose "bin" climbs out of the package folder must not hand the engine a program
// the package does not own.
TEST(ResolvePackageBin, RegressionBinEntryOutsideThePackageIsRefused) {
  for (std::string bin : {"../../../outside.sh", "ABSOLUTE"}) {
    PackageFixture f;
    auto outside = f.dir.file("outside.sh", "#!/bin/sh\n");
    // The absolute path is known only once the fixture has created the file, so the loop value is
    // a placeholder until here.
    if (bin == "ABSOLUTE") bin = outside.string();
    f.package_json(R"({"bin":")" + bin + R"("})");
    EXPECT_FALSE(resolve_package_bin(f.install(), "@s/tool", "tool")) << bin;
  }
  PackageFixture f;
  f.dir.file("outside.sh", "#!/bin/sh\n");
  fs::create_directories(f.install() / "node_modules/@s/tool");
  // The link's own path lies inside the package and its target is a regular file, so only
  // resolving the link shows that it leads out.
  fs::create_symlink(f.dir.path() / "outside.sh", f.install() / "node_modules/@s/tool/link.sh");
  f.package_json(R"({"bin":"link.sh"})");
  EXPECT_FALSE(resolve_package_bin(f.install(), "@s/tool", "tool"));
}

TEST(InstallMarker, NpmMarkerMustBeAFileAndArchiveStampMustMatch) {
  TempDir dir;
  auto env = env_of({{"ROVEDIZI_ADAPTERS_DIR", dir.path().string()}});
  NpmPackageSpec spec{"@s/tool", "1.0.0"};
  dir.file("s__tool/1.0.0/node_modules/@s/tool/package.json", R"({"bin":"cli.js"})");
  dir.file("s__tool/1.0.0/node_modules/@s/tool/cli.js", "x");
  // The bin already resolves here, so the missing marker alone makes the lookup fail.
  EXPECT_FALSE(installed_entry(spec, "tool", env));
  fs::create_directories(dir.path() / "s__tool/1.0.0/.rovedizi-install-ok");
  EXPECT_FALSE(installed_entry(spec, "tool", env));  // a folder is not a marker
  // fs::remove can delete the folder because it is empty; the marker file then takes the same
  // name.
  fs::remove(dir.path() / "s__tool/1.0.0/.rovedizi-install-ok");
  dir.file("s__tool/1.0.0/.rovedizi-install-ok", "1.0.0");
  EXPECT_TRUE(installed_entry(spec, "tool", env));

  dir.file("srv/2.0.0/run", "x");
  // White space around the stored stamp does not matter, but letter case does: "  abc" matches
  // "abc" and "ABC" does not.
  for (auto [marker, ok] : std::vector<std::pair<std::string, bool>>{
           {"abc\n\n", true}, {"  abc", true}, {"ABC", false}, {"abd", false}}) {
    dir.file("srv/2.0.0/.rovedizi-install-ok", marker);
    EXPECT_EQ(read_install_marker("srv", "2.0.0", "run", "abc", env).has_value(), ok) << marker;
  }
}

// x/1 is not empty, so the first rename fails, and it has no "run", so the lookup misses. That
// leads publishing through the branch that moves the folder aside.
TEST(PublishStagedInstall, ReplacesAnUnmarkedFolderInTheWay) {
  TempDir dir;
  auto staging = dir.path() / ".tmp-x";
  dir.file(".tmp-x/run", "new");
  dir.file("x/1/stale", "old");
  auto lookup = [&]() -> std::optional<fs::path> {
    if (fs::exists(dir.path() / "x/1/run")) return dir.path() / "x/1/run";
    return std::nullopt;
  };
  auto published = publish_staged_install(staging, dir.path() / "x/1", "m\n", lookup);
  ASSERT_TRUE(published);
  ASSERT_TRUE(*published);
  EXPECT_FALSE(fs::exists(dir.path() / "x/1/stale"));
  EXPECT_FALSE(fs::exists(staging));
  // Only "1" may remain under x: the folder moved aside, whose name starts with ".old-", must be
  // gone as well.
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(dir.path() / "x"))
    left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"1"});
}

// A publish whose second rename fails too must leave the folder that was in the way where it
// was, rather than deleting it and leaving nothing. The staging folder sits on another file
// system here (the temporary folder in /dev/shm), so both renames fail.
TEST(PublishStagedInstall, RegressionFailedPublishKeepsTheFolderInTheWay) {
  std::error_code ec;
  if (!fs::is_directory("/dev/shm", ec))
    GTEST_SKIP() << "no /dev/shm to stage on another file system";
  // mkdtemp writes the generated name over the X's, so it needs a mutable buffer.
  std::string pattern = "/dev/shm/publish-test-XXXXXX";
  fs::path staging = ::mkdtemp(pattern.data());
  TempDir dir;
  struct stat a {
  }, b{};
  ::stat(staging.c_str(), &a);
  ::stat(dir.path().c_str(), &b);
  // On one file system the rename would succeed and the failure under test would never happen.
  if (a.st_dev == b.st_dev) {
    fs::remove_all(staging, ec);
    GTEST_SKIP() << "the temporary folder is on /dev/shm's file system";
  }
  std::ofstream(staging / "run") << "new";
  dir.file("x/1/run", "old");
  auto lookup = [] { return std::optional<fs::path>(); };  // the old install has no marker
  auto published = publish_staged_install(staging, dir.path() / "x/1", "m\n", lookup);
  // Cleaned up before the assertions, since a failing ASSERT leaves the test at once and would
  // strand the folder in /dev/shm.
  fs::remove_all(staging, ec);
  ASSERT_FALSE(published);
  // The old content shows that the folder was moved back after the second rename failed.
  EXPECT_EQ(*util::read_file(dir.path() / "x/1/run"), "old");
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(dir.path() / "x"))
    left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace rovedizi::harness::install

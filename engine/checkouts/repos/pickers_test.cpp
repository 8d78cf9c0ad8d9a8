// The folder and drive pickers' file work on real folders and a mount table written here.
#include <gtest/gtest.h>

#include <fstream>

#include "engine/checkouts/repos/pickers.h"
#include "store/testing/temp_store.h"

namespace rovedizi::repos {
namespace {

namespace fs = std::filesystem;

// Six mounts go in and three drives come out. Mounts 30 and 31 share one mount point and count
// once, 33 sits on a plain file, and 34 is tmpfs with no block device behind it, so the last two
// drop out.
TEST(Pickers, DrivesAreRootThenBlockDeviceMountsByName) {
  store::testing::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  fs::create_directories(base / "My Disk");
  fs::create_directories(base / "alpha");
  std::ofstream(base / "afile") << "";
  // A mountinfo text writes a space as the octal escape \040; the drive's name and path must come
  // back with a real space.
  const std::string disk = base.string() + "/My\\040Disk";
  std::ofstream(base / "mountinfo")
      << "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      << "30 27 8:1 / " << disk << " rw,relatime shared:1 - ext4 /dev/sdb1 rw\n"
      << "31 27 8:1 / " << disk << " rw,relatime - ext4 /dev/sdb1 rw\n"
      << "32 27 8:2 / " << base.string() << "/alpha rw - vfat /dev/sdc1 rw\n"
      << "33 27 8:3 / " << base.string() << "/afile rw - ext4 /dev/sdd1 rw\n"
      << "34 27 0:25 / " << base.string() << " rw - tmpfs tmpfs rw\n";
  auto drives = list_volume_drives(base / "mountinfo").drives;
  ASSERT_EQ(drives.size(), 3u);
  EXPECT_EQ(drives[0].path, "/");
  // By byte value "M" sorts before "a", so alpha coming first shows that the order ignores case.
  EXPECT_EQ(drives[1].name, "alpha");
  EXPECT_EQ(drives[2].name, "My Disk");
  EXPECT_EQ(drives[2].path, (base / "My Disk").string());
}

TEST(Pickers, StrictHomeNeedsAnAbsoluteExistingFolder) {
  store::testing::TempDir dir;
  const std::string real = fs::canonical(dir.path()).string();
  auto env_of = [](std::optional<std::string> home, std::optional<std::string> profile) {
    // Any name other than HOME gets the profile value, which so stands in for USERPROFILE.
    return [=](const std::string& name) { return name == "HOME" ? home : profile; };
  };
  EXPECT_EQ(require_home_dir(env_of(real, std::nullopt)).value(), real);
  // A relative HOME is passed over rather than reported, as the second variable holds a usable
  // folder.
  EXPECT_EQ(require_home_dir(env_of("relative", real)).value(), real);
  // An absolute path that does not exist and an empty value end alike when there is no profile to
  // fall back on.
  for (const std::string& home : {real + "/missing", std::string()}) {
    auto missing = require_home_dir(env_of(home, std::nullopt));
    ASSERT_FALSE(missing) << home;
    EXPECT_EQ(missing.error(), RepoError::of(RepoError::Kind::NoHomeDir)) << home;
    EXPECT_EQ(to_string(missing.error()), kNoHomeDir) << home;
  }
}

// A folder that cannot be opened is its own case, with the system's reason in its text.
TEST(Pickers, AnUnreadableFolderIsACase) {
  store::testing::TempDir dir;
  std::ofstream(dir.path() / "afile") << "";
  const struct {
    fs::path folder;
    std::errc error;
  } cases[] = {
      {dir.path() / "missing", std::errc::no_such_file_or_directory},
      {dir.path() / "afile", std::errc::not_a_directory},
  };
  for (const auto& c : cases) {
    auto listed = list_folder_entries(c.folder);
    // An errc value is the errno number on POSIX systems, so this builds the code the system
    // itself would report.
    const std::error_code reason(static_cast<int>(c.error), std::system_category());
    ASSERT_FALSE(listed) << c.folder;
    EXPECT_EQ(listed.error(), RepoError::os(RepoError::Kind::FolderUnreadable, reason)) << c.folder;
    EXPECT_EQ(to_string(listed.error()), "could not read that folder: " + reason.message());
  }
}

}  // namespace
}  // namespace rovedizi::repos

#include "engine/checkouts/repos/chat_folder.h"

#include <gtest/gtest.h>

#include <fstream>

#include "harness/testing/temp_dir.h"

namespace rovedizi::repos {
namespace {

namespace fs = std::filesystem;

TEST(ChatFolder, ScratchFolderWithTrailingSeparatorMapsUnderTheScratchRoot) {
  harness::testing::TempDir dir;
  auto folder = create_chat_folder("~/.rovedizi/scratch/abc/", dir.path() / "scratch", "/home/u");
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, (dir.path() / "scratch" / "abc").string());
  EXPECT_TRUE(fs::is_directory(*folder));
  EXPECT_EQ(create_chat_folder("~/work", dir.path(), "/home/u").value(), "/home/u/work");
  EXPECT_EQ(create_chat_folder("/srv/x", dir.path(), "/home/u").value(), "/srv/x");
}

// A folder under the home folder, on a device whose home folder is unknown, is refused rather
// than started in a folder literally named "~"; a scratch folder does not need the home folder.
TEST(ChatFolder, AHomeFolderWithoutAHomeIsRefused) {
  harness::testing::TempDir dir;
  struct Case {
    std::string stored;
    std::optional<std::string> home;
  };
  const Case refused[] = {{"~", std::nullopt}, {"~/work", std::nullopt}, {"~/work", ""}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.stored);
    auto folder = create_chat_folder(c.stored, dir.path() / "scratch", c.home);
    ASSERT_FALSE(folder);
    EXPECT_EQ(to_string(folder.error()), "User home directory unavailable on this device");
  }
  EXPECT_EQ(create_chat_folder("/srv/x", dir.path(), std::nullopt).value(), "/srv/x");
  EXPECT_EQ(create_chat_folder("~x", dir.path(), std::nullopt).value(), "~x");
  auto scratch =
      create_chat_folder("~/.rovedizi/scratch/abc", dir.path() / "scratch", std::nullopt);
  ASSERT_TRUE(scratch);
  EXPECT_EQ(*scratch, (dir.path() / "scratch" / "abc").string());
}

// A scratch folder that cannot be made names the stored folder and the system's reason.
TEST(ChatFolder, AScratchFolderThatCannotBeMadeIsACase) {
  harness::testing::TempDir dir;
  { std::ofstream(dir.path() / "scratch") << ""; }
  const std::string stored = "~/.rovedizi/scratch/abc";
  auto folder = create_chat_folder(stored, dir.path() / "scratch", "/home/u");
  ASSERT_FALSE(folder);
  const auto not_dir = std::make_error_code(std::errc::not_a_directory);
  EXPECT_EQ(folder.error(), RepoError::os(RepoError::Kind::ChatFolderNotMade, not_dir, stored));
  EXPECT_EQ(to_string(folder.error()),
            "could not create the chat's folder " + stored + ": " + not_dir.message());
}

}  // namespace
}  // namespace rovedizi::repos

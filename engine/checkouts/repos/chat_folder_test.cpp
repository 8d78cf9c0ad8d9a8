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

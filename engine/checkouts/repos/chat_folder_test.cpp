#include "engine/checkouts/repos/chat_folder.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace rovedizi::repos

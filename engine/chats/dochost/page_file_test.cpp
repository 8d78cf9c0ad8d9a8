#include "engine/chats/dochost/page_file.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "store/testing/temp_store.h"
#include "util/read_file.h"

namespace rovedizi::dochost {
namespace {

namespace fs = std::filesystem;

TEST(PageFile, NamesTable) {
  store::testing::TempDir dir;
  const fs::path pages = dir.path() / "a" / "pages";  // created with its ancestors
  struct Case {
    std::string name, file;
  };
  for (const auto& c : {Case{"a:b", "a_b-page.html"}, Case{"../x", "x-page.html"},
                        Case{" ", "_-page.html"}, Case{"..", "upload-page.html"},
                        Case{std::string(100, 'q'), std::string(80, 'q') + "-page.html"}}) {
    auto path = write_page_file(pages, c.name, "<p>" + c.name + "</p>");
    ASSERT_TRUE(path) << engine::to_string(path.error());
    EXPECT_EQ(fs::path(*path), pages / c.file);
    EXPECT_EQ(util::read_file(*path).value(), "<p>" + c.name + "</p>");
  }
}

TEST(PageFile, RewritingLeavesOneCompleteFile) {
  store::testing::TempDir dir;
  ASSERT_TRUE(write_page_file(dir.path(), "page", "first"));
  auto path = write_page_file(dir.path(), "page", "second");
  ASSERT_TRUE(path);
  EXPECT_EQ(util::read_file(*path).value(), "second");
  EXPECT_EQ(fs::status(*path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename(), "page-page.html");  // no temporary file beside it
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

// A final move that cannot replace the target (here a folder of the page's name) is reported as
// the persist failure with its cause, and leaves no temporary file behind.
TEST(PageFile, AFailedMoveIsReportedAndLeavesNoTemporary) {
  store::testing::TempDir dir;
  fs::create_directories(dir.path() / "page-page.html" / "inside");
  auto path = write_page_file(dir.path(), "page", "<p>page</p>");
  ASSERT_FALSE(path);
  EXPECT_TRUE(engine::to_string(path.error()).starts_with("failed to persist temporary file: "))
      << engine::to_string(path.error());
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename(), "page-page.html") << e.path();  // no temporary file
  }
}

}  // namespace
}  // namespace rovedizi::dochost

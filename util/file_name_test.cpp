#include "util/file_name.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "util/same_path.h"
#include "util/testing/temp_dir.h"

namespace rovedizi::util {
namespace {

TEST(FileName, KeepAlnumCases) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c :
       {Case{"photo.png", "photo.png"}, Case{"a/b/My Photo (1).png", "My_Photo__1_.png"},
        Case{"", "upload"}, Case{"..", "upload"}, Case{" ", "_"}, Case{"../x", "x"},
        Case{"dir/", "dir"}, Case{"caf\xc3\xa9.txt", "caf_.txt"}, Case{"bad\xff.txt", "bad_.txt"},
        Case{std::string(100, 'x') + ".txt", std::string(76, 'x') + ".txt"}}) {
    EXPECT_EQ(keep_alnum(c.in), c.out) << c.in;
  }
}

TEST(FileName, LastNamedComponentCases) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const auto& c :
       {Case{"a/b/c.png", "c.png"}, Case{"c.png", "c.png"}, Case{"/x/shot/", "shot"},
        Case{"/x/shot/./", "shot"}, Case{"/x//shot//", "shot"}, Case{"/x/..", ""},
        Case{"/x/../", ""}, Case{"../x", "x"}, Case{"/", ""}, Case{"", ""}, Case{".", ""},
        Case{"./.", ""}}) {
    EXPECT_EQ(last_named_component(c.in), c.out) << c.in;
  }
}

// One table, every rule: each column is what that rule says of the pair.
TEST(SamePath, EachRuleByItsOwnMeasure) {
  struct Case {
    const char* a;
    const char* b;
    bool lexical, folder, components, but_empty;
  } cases[] = {
      {"/a/b", "/a/b", true, true, true, true},
      {"/a/b/", "/a/b", false, true, true, true},
      {"/a//b", "/a/b", true, true, true, true},
      {"/a/./b", "/a/b", true, true, true, false},
      {"/a/x/../b", "/a/b", true, true, false, false},
      {"a/b", "/a/b", false, false, false, false},
      {"/a/B", "/a/b", false, false, false, false},
      {"/a/b/c", "/a/b", false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_lexical_path(c.a, c.b), c.lexical) << c.a << " " << c.b;
    EXPECT_EQ(same_lexical_folder(c.a, c.b), c.folder) << c.a << " " << c.b;
    EXPECT_EQ(same_path_components(c.a, c.b), c.components) << c.a << " " << c.b;
    EXPECT_EQ(same_path_but_empty(c.a, c.b), c.but_empty) << c.a << " " << c.b;
  }
}

// Resolving follows links and dots on disk; a path that does not resolve matches only itself.
TEST(SamePath, ResolvedPathsFollowLinks) {
  namespace fs = std::filesystem;
  testing::TempDir tmp;
  const fs::path& dir = tmp.path();
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_TRUE(same_resolved_path(dir / "link", dir / "real"));
  EXPECT_TRUE(same_resolved_path(dir / "real" / ".." / "real", dir / "real"));
  EXPECT_FALSE(same_resolved_path(dir / "real", dir));
  EXPECT_TRUE(same_resolved_path(dir / "gone", dir / "gone"));
  EXPECT_FALSE(same_resolved_path(dir / "gone", dir / "gone" / "."));
  EXPECT_FALSE(same_resolved_path(dir / "gone/", dir / "real"));
}

}  // namespace
}  // namespace rovedizi::util

/*
 * Pins down the path and name rules with tables of inputs and exact results, most of them chosen
 * at the edges: blank text, lone separators, length limits and roots that are cut short. The tests
 * share no state, and a failing table row usually prints its input.
 */
#include "proto/path_rules.h"

#include <gtest/gtest.h>

namespace rovedizi::proto {
namespace {

TEST(PathRules, DisplayNames) {
  struct Case {
    std::optional<std::string> name;
    std::string path;
    std::string shown;
  };
  // A blank name falls back to the path, and the ideographic space U+3000 counts as blank too. A
  // name with visible text keeps its outer spaces, and "//\" comes back whole because trimming its
  // separators leaves nothing.
  const Case cases[] = {
      {"  ", "/Users/a/src/app/", "app"},
      {"Docs", "/x", "Docs"},
      {" Docs ", "/x", " Docs "},
      {std::nullopt, "/", "/"},
      {std::nullopt, "", ""},
      {std::nullopt, "//\\", "//\\"},
      {std::nullopt, "C:\\work\\proj\\", "proj"},
      {std::nullopt, "proj", "proj"},
      {"\u3000", "a/b", "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_name(c.name, c.path), c.shown) << c.path;
  }
}

TEST(PathRules, HomeAndScratchPaths) {
  for (std::string_view home : {" ~/ ", "~", "", "  "}) EXPECT_TRUE(is_home_path(home)) << home;
  for (std::string_view other : {"~/x", "~user", "/"}) EXPECT_FALSE(is_home_path(other)) << other;

  using namespace std::chrono;
  // One minute before midnight in UTC: a date formed in a time zone ahead of UTC would already
  // show 6 January.
  auto day = sys_days(year(2026) / January / 5) + hours(23) + minutes(59);
  EXPECT_EQ(scratch_folder_path("chat_7f3A-91bc-DE42", day),
            "~/.rovedizi/scratch/2026-01-05-91bcde42");
  // With no letter or digit in the name, the dash before the name part is left out as well.
  EXPECT_EQ(scratch_folder_path("--__", day), "~/.rovedizi/scratch/2026-01-05");
  EXPECT_EQ(scratch_folder_path("Ab", day), "~/.rovedizi/scratch/2026-01-05-ab");
  // Both bytes of "é" are dropped, leaving only the "a".
  EXPECT_EQ(scratch_folder_path("éa", sys_days(year(1999) / December / 31)),
            "~/.rovedizi/scratch/1999-12-31-a");

  EXPECT_TRUE(is_scratch_path("~/.rovedizi/scratch/2026-01-05-ab"));
  EXPECT_TRUE(is_scratch_path("  ~/.rovedizi/scratch/x \n"));
  // The first entry stops right after the slash, and "scratchy" shares the root's text but has no
  // slash where one is required.
  for (std::string_view bad :
       {"~/.rovedizi/scratch/", "~/.rovedizi/scratch/a/b", "~/.rovedizi/scratch/a\\b",
        "~/.rovedizi/scratch", "~/.rovedizi/scratchy"}) {
    EXPECT_FALSE(is_scratch_path(bad)) << bad;
  }
}

TEST(PathRules, WindowsRoots) {
  struct Case {
    std::string path;
    std::optional<WindowsPathRoot> root;
  };
  // A drive root counts its backslash, so "C:\" is 3, while a UNC root stops before the separator
  // after the share: 2 + 3 + 1 + 5 = 11 for "\\srv\share". Verbatim forms add their prefix, as in
  // 4 + 3 = 7 for the drive D.
  const Case cases[] = {
      {"C:/Users/me", WindowsPathRoot{"C:\\Users\\me", 3}},
      {"c:\\", WindowsPathRoot{"c:\\", 3}},
      {"//srv/share/x", WindowsPathRoot{"\\\\srv\\share\\x", 11}},
      {"\\\\srv\\share", WindowsPathRoot{"\\\\srv\\share", 11}},
      {"\\\\?\\UNC\\srv\\data\\x", WindowsPathRoot{"\\\\?\\UNC\\srv\\data\\x", 16}},
      {"\\\\?\\unc\\srv\\s", WindowsPathRoot{"\\\\?\\unc\\srv\\s", 13}},
      {"\\\\?\\D:\\x", WindowsPathRoot{"\\\\?\\D:\\x", 7}},
      {"\\\\srv", std::nullopt},
      {"\\\\srv\\", std::nullopt},
      {"\\\\\\share", std::nullopt},
      {"\\\\?\\Volume1\\x", std::nullopt},
      {"\\\\?\\D:", std::nullopt},
      {"\\\\?\\UNC\\srv", std::nullopt},
      {"\\x", std::nullopt},
      {"C:", std::nullopt},
      {"C:x", std::nullopt},
      {"1:\\x", std::nullopt},
      {"relative\\path", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows_path_root(c.path), c.root) << c.path;
  }
}

TEST(PathRules, AssetNamesAndBlobRefs) {
  EXPECT_TRUE(is_valid_asset_name("logo-2_x.png"));
  // 64 bytes is the longest name accepted; the 65-byte one below must fail.
  EXPECT_TRUE(is_valid_asset_name(std::string(64, 'a')));
  for (std::string bad : {std::string(".hidden"), std::string("a b.png"), std::string(65, 'a'),
                          std::string(""), std::string("é.png"), std::string("a/b")}) {
    EXPECT_FALSE(is_valid_asset_name(bad)) << bad;
  }
  // An empty reference holds no byte at all, so it has no bad one.
  EXPECT_FALSE(blob_ref_has_bad_byte(""));
  EXPECT_FALSE(blob_ref_has_bad_byte("sha256:ab.cd_e#1~x-y"));
  // The percent sign is refused too, so encoding a slash does not get it through.
  for (std::string_view bad : {"a/b", "a b", "..\\x", "é", "a%2F"}) {
    EXPECT_TRUE(blob_ref_has_bad_byte(bad)) << bad;
  }
}

TEST(PathRules, PageTooLargeMessage) {
  auto message = [](std::string_view size) {
    return "This page is " + std::string(size) +
           " MiB with its assets inlined; the limit is 4 MiB. Use smaller images or fewer "
           "libraries.";
  };
  EXPECT_EQ(page_too_large_message(5'000'000), message("4.8"));
  // An exact multiple stays at "4.0", while a single byte more is rounded up to "4.1", so a page
  // just over the limit is not described as being at it.
  EXPECT_EQ(page_too_large_message(4 * 1'048'576), message("4.0"));
  EXPECT_EQ(page_too_large_message(4 * 1'048'576 + 1), message("4.1"));
  EXPECT_EQ(page_too_large_message(0), message("0.0"));
  EXPECT_EQ(page_too_large_message(1), message("0.1"));
  // The ull suffix makes the product 64 bits wide; 2^40 bytes are 2^20 MiB, which must print
  // without losing digits.
  EXPECT_EQ(page_too_large_message(1'048'576ull * 1024 * 1024), message("1048576.0"));
}

}  // namespace
}  // namespace rovedizi::proto

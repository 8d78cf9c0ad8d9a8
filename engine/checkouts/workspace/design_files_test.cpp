// Design files on real folders: the path rules, resolution through links, the asset table
// and limits, exports and the canvas written only over the hash its caller saw.
#include <gtest/gtest.h>

#include <fstream>

#include <boost/json/parse.hpp>

#include "engine/checkouts/workspace/design_files.h"
#include "engine/checkouts/workspace/paths.h"
#include "engine/checkouts/workspace/testing/files.h"
#include "store/testing/temp_store.h"

namespace rovedizi::workspace::design {
namespace {

namespace fs = std::filesystem;

using testing::write;

// Gives an empty string on success, so comparing with an expected text also fails when the
// operation wrongly succeeds.
template <class T>
std::string error_of(const DesignResult<T>& result) {
  return result ? "" : to_string(result.error());
}

TEST(DesignPaths, RulesInOrderWithTheirTexts) {
  struct Case {
    std::string text;
    std::string expected;  // the normalized path, or the error
  } cases[] = {
      {"  designs/home.html ", "designs/home.html"},
      {"designs\\assets\\logo.svg", "designs/assets/logo.svg"},
      {"   ", "A design path is required"},
      {"./.", "A design path is required"},
      {std::string("designs/a\0b", 11), "The path contains a NUL byte"},
      {"\\designs\\x",
       "\\designs\\x is absolute; use a path relative to the checkout, like "
       "designs/home.html"},
      {"designs/../x", "designs/../x leaves the checkout; `..` is not allowed"},
      {"C:/designs/x", "C:/designs/x is not a checkout-relative path"},
  };
  // The explicit length of 11 in the NUL row is needed because a string built from the bare
  // literal would stop at the NUL. The "./." row is not blank, yet loses both of its segments and
  // ends as no path.
  for (const auto& c : cases) {
    auto result = normalize_path(c.text);
    EXPECT_EQ(result ? *result : to_string(result.error()), c.expected) << c.text;
  }
  EXPECT_TRUE(is_design_path("designs/home.html"));
  // The bare folder name lacks the slash and a name after it, so it is no design path.
  EXPECT_FALSE(is_design_path("designs"));
  EXPECT_FALSE(is_design_path("designs/.cache/x"));
  EXPECT_FALSE(is_design_path("docs/home.html"));
}

// Each refusal of a path is a case of the bad-path kind, naming the path as given.
TEST(DesignPaths, RefusalsAreCasesOfTheBadPathKind) {
  using Case = DesignFileError::Case;
  struct Row {
    std::string text;
    Case what;
    const char* subject;
  } rows[] = {
      {"   ", Case::NoPath, ""},
      {std::string("designs/a\0b", 11), Case::NulByte, ""},
      {"/designs/x", Case::Absolute, "/designs/x"},
      {"designs/../x", Case::LeavesCheckout, "designs/../x"},
      {"C:/designs/x", Case::NotRelative, "C:/designs/x"},
  };
  // NoPath and NulByte carry no subject; the other rows carry the trimmed text, before any
  // splitting.
  for (const auto& row : rows) {
    auto result = normalize_path(row.text);
    ASSERT_FALSE(result) << row.text;
    EXPECT_EQ(result.error().what, row.what) << row.text;
    EXPECT_EQ(result.error().subject, row.subject) << row.text;
    EXPECT_EQ(result.error().kind(), DesignErrorKind::BadPath) << row.text;
  }
}

// Gives each test a fresh checkout on disk. The root is a subfolder "co", so a test can place
// files beside it that are outside the checkout but still inside the temporary folder.
class DesignFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder is made canonical because its own path may run through a link on some
    // systems.
    root_ = fs::canonical(dir_.path()) / "co";
    fs::create_directories(root_);
  }
  store::testing::TempDir dir_;
  fs::path root_;
};

TEST_F(DesignFiles, ResolvesThroughLinksButNeverOutOfDesignsOrTheCheckout) {
  write(root_ / "README.md", "r");
  write(root_ / "designs/home.html", "<p>");
  write(dir_.path() / "outside.html", "o");
  // Two links with different targets: the first stays in the checkout but leaves designs/, the
  // second leaves the checkout altogether. They have to fail with different errors.
  fs::create_symlink(root_ / "README.md", root_ / "designs/readme.html");
  fs::create_symlink(dir_.path() / "outside.html", root_ / "designs/out.html");
  EXPECT_EQ(resolve_file(root_, "designs/home.html")->relative, "designs/home.html");
  // The trailing slash is lost in normalizing, so the refusal names "designs" and comes before the
  // disk is consulted.
  EXPECT_EQ(error_of(resolve_file(root_, "designs/")),
            "designs is outside designs/; the Design view only loads files under designs/ (and "
            "none whose name starts with a dot)");
  EXPECT_EQ(error_of(resolve_file(root_, "designs/readme.html")),
            "designs/readme.html is outside designs/; the Design view only loads files under "
            "designs/ (and none whose name starts with a dot)");
  EXPECT_EQ(error_of(resolve_file(root_, "designs/out.html")),
            "designs/out.html points outside the checkout");
  EXPECT_EQ(error_of(resolve_file(root_, "designs/none.html")),
            "designs/none.html does not exist in the checkout");
}

TEST_F(DesignFiles, AssetsByTypeWithTheirLimits) {
  // The upper-case extension shows that the type lookup ignores case.
  write(root_ / "designs/logo.PNG", "png");
  // 6 MiB lies between the two limits: too much for text at 5 MiB, fine for a font at 25 MiB. The
  // same size under two extensions shows that the type picks the limit.
  write(root_ / "designs/big.txt", std::string(6 * 1024 * 1024, 't'));
  write(root_ / "designs/big.woff2", std::string(6 * 1024 * 1024, 'f'));
  auto logo = read_asset(root_, "designs/logo.PNG");
  ASSERT_TRUE(logo) << error_of(logo);
  EXPECT_EQ(logo->content_type, "image/png");
  EXPECT_EQ(logo->bytes, "png");
  EXPECT_EQ(error_of(read_asset(root_, "designs/big.txt")), "designs/big.txt is larger than 5 MiB");
  EXPECT_TRUE(read_asset(root_, "designs/big.woff2"));
  EXPECT_EQ(content_type("x.unknown"), "application/octet-stream");
}

TEST_F(DesignFiles, ExportsGoUnderDesignsExportsAsPngOrPdf) {
  // Both refusals rest on the path alone, so neither needs the folders to exist.
  EXPECT_EQ(error_of(write_export(root_, "designs/exports/shot.jpg", "x")),
            "designs/exports/shot.jpg: exports are .png or .pdf files");
  EXPECT_EQ(error_of(write_export(root_, "designs/shot.png", "x")),
            "Exports go in designs/exports/, not designs/shot.png");
  // The checkout is still empty here, so this also covers creating designs and then
  // designs/exports.
  auto written = write_export(root_, "designs/exports/shot.png", "png-bytes");
  ASSERT_TRUE(written) << error_of(written);
  EXPECT_EQ(*read_whole_file(root_ / "designs/exports/shot.png"), "png-bytes");
  fs::remove_all(root_ / "designs/exports");
  fs::create_directories(root_ / "real");
  // The exports folder becomes a link to a real folder inside the checkout. It is refused all the
  // same, because the folder itself must not be a link.
  fs::create_directory_symlink(root_ / "real", root_ / "designs/exports");
  EXPECT_EQ(error_of(write_export(root_, "designs/exports/shot.png", "x")),
            "designs/exports is not a folder in the checkout");
}

TEST_F(DesignFiles, CanvasIsWrittenOnlyOverTheHashItsCallerSaw) {
  // With no canvas on disk and no expected hash, the first write goes through.
  auto first = write_canvas(root_, R"({"a":1})", std::nullopt);
  ASSERT_TRUE(first) << error_of(first);
  EXPECT_TRUE(first->written);
  // The same call now fails to match, because a canvas exists and the caller claims to have seen
  // none. The result still has a value, and its hash is that of the untouched first canvas.
  auto refused = write_canvas(root_, R"({"a":2})", std::nullopt);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->written);
  EXPECT_EQ(refused->content_hash, first->content_hash);
  // A hash that doesn't match the canvas is refused in the same way, again without an error.
  auto stale = write_canvas(root_, R"({"a":3})", std::string(64, '0'));
  ASSERT_TRUE(stale);
  EXPECT_FALSE(stale->written);
  // The first hash is still good, since the two refused calls wrote nothing.
  auto second = write_canvas(root_, R"({"a":4})", first->content_hash);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->written);
  EXPECT_EQ(*read_whole_file(root_ / "designs/canvas.json"), R"({"a":4})");
  // After successful and refused writes, no temporary sibling may be left next to the canvas.
  for (const auto& entry : fs::directory_iterator(root_ / "designs"))
    EXPECT_FALSE(is_save_sibling(entry.path().filename().string()));

  // An array is valid JSON but not an object. The hash passed is the current one, so the content
  // alone causes the refusal.
  EXPECT_EQ(error_of(write_canvas(root_, "[1]", second->content_hash)),
            "designs/canvas.json must be a JSON object");
  // Text that is no JSON is refused with the parser's own reason.
  boost::system::error_code parse_error;
  (void)boost::json::parse("{\"a\":", parse_error);
  // Makes sure the sample really is broken JSON before its message is used as the expected text.
  ASSERT_TRUE(parse_error);
  EXPECT_EQ(error_of(write_canvas(root_, "{\"a\":", second->content_hash)),
            "designs/canvas.json isn't valid JSON: " + parse_error.message());
  // The wrapping {"k":" and "} take 6 + 2 = 8 characters, so the filler brings the text to exactly
  // 1 MiB, the largest size accepted.
  std::string exact = "{\"k\":\"" + std::string(1048576 - 8, 'x') + "\"}";
  ASSERT_EQ(exact.size(), 1048576u);
  EXPECT_TRUE(write_canvas(root_, exact, second->content_hash));
  // One extra blank is still valid JSON but passes the limit. Size is checked before parsing and
  // before the hash, so the missing hash plays no part.
  EXPECT_EQ(error_of(write_canvas(root_, exact + " ", std::nullopt)),
            "designs/canvas.json is larger than 1 MiB");
}

TEST_F(DesignFiles, CanvasNeedsDesignsToBeARealFolder) {
  // First obstacle: a regular file holds the folder's name.
  write(root_ / "designs", "not a folder");
  EXPECT_EQ(error_of(write_canvas(root_, "{}", std::nullopt)),
            "designs is not a folder in the checkout");
  fs::remove(root_ / "designs");
  fs::create_directories(root_ / "elsewhere");
  // Second obstacle: a link to a real folder, which an ordinary path lookup would follow.
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "designs");
  EXPECT_EQ(error_of(write_canvas(root_, "{}", std::nullopt)),
            "designs is not a folder in the checkout");
  // Proves that nothing was written through the link before the refusal.
  EXPECT_FALSE(fs::exists(root_ / "elsewhere/canvas.json"));
}

// A bare file name has no parent path, so the call returns before it creates a file. The message
// comes from the function's own error category and not from the operating system.
TEST(DesignWrites, ATargetWithoutAFolderFailsWithItsOwnText) {
  auto written = write_via_temp("canvas.json", "{}");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "no parent folder");
}

}  // namespace
}  // namespace rovedizi::workspace::design

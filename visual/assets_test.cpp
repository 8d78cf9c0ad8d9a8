/*
 * Feeds lists of named Base64 texts to validate_visual_assets and compares the decoded bytes, or
 * the refusal's case and exact wording. The size test works at the byte where a single asset stops
 * being accepted, and with two assets that are too large only together.
 */
#include "visual/assets.h"

#include <gtest/gtest.h>

#include "util/base64.h"

namespace rovedizi::visual {
namespace {

// Turns either outcome into text, so that a size check is one comparison; "passed" stands for
// accepted assets.
std::string refusal(const AssetTexts& assets) {
  auto checked = validate_visual_assets(assets);
  return checked ? std::string("passed") : to_string(checked.error());
}

TEST(VisualAssets, DecodesInTheOrderGiven) {
  // The names are given out of alphabetical order, so a result sorted by name would fail.
  auto checked = validate_visual_assets(
      {{"b.png", util::base64_encode("bee")}, {"a-1_x.glb", util::base64_encode("ay")}});
  ASSERT_TRUE(checked) << to_string(checked.error());
  EXPECT_EQ(*checked, (VisualAssets{{"b.png", "bee"}, {"a-1_x.glb", "ay"}}));
}

TEST(VisualAssets, RefusesWithTheFirstFault) {
  using Case = AssetError::Case;
  AssetTexts many;
  // These texts are not Base64 either, so the TooMany answer shows that the count is checked
  // before any decoding.
  for (int i = 0; i < 17; ++i) many.emplace_back("a" + std::to_string(i), "not base64!");
  // The two Logo rows show that the later name is the one reported. In the z.png row the first
  // asset has bad Base64 and the second a bad name: the answer NotBase64 shows that one asset is
  // checked fully before the next.
  const struct {
    AssetTexts assets;
    Case which;
    std::string text;
  } cases[] = {
      {many, Case::TooMany, "a visual takes at most 16 assets"},
      {{{"a/b.png", "AA=="}}, Case::NotPlainName, "asset name 'a/b.png' must be a plain file name"},
      {{{".hidden", "AA=="}}, Case::NotPlainName, "asset name '.hidden' must be a plain file name"},
      {{{std::string(65, 'a'), "AA=="}},
       Case::NotPlainName,
       "asset name '" + std::string(65, 'a') + "' must be a plain file name"},
      {{{"Logo.png", "AA=="}, {"logo.png", "AA=="}},
       Case::CaseClash,
       "asset names must differ by more than case ('logo.png')"},
      {{{"logo.png", "AA=="}, {"Logo.png", "AA=="}},
       Case::CaseClash,
       "asset names must differ by more than case ('Logo.png')"},
      {{{"z.png", "AA"}, {"a/b.png", "AA=="}},
       Case::NotBase64,
       "asset 'z.png' is not base64: malformed base64 text"},
      {{{"x.png", "AA"}}, Case::NotBase64, "asset 'x.png' is not base64: malformed base64 text"},
  };
  for (const auto& c : cases) {
    auto checked = validate_visual_assets(c.assets);
    ASSERT_FALSE(checked) << c.text;
    EXPECT_EQ(checked.error().which, c.which) << c.text;
    EXPECT_EQ(to_string(checked.error()), c.text);
  }
}

TEST(VisualAssets, SizesAreBoundEachAndTogether) {
  // Exactly kVisualAssetBytes after decoding, the largest single asset that passes.
  const std::string full = util::base64_encode(std::string(kVisualAssetBytes, 'a'));
  EXPECT_EQ(refusal({{"a.bin", full}}), "passed");
  EXPECT_EQ(refusal({{"a.bin", util::base64_encode(std::string(kVisualAssetBytes + 1, 'a'))}}),
            "asset 'a.bin' is too large (8 MB each, 10 MB together)");
  // Each fits alone; the sum passes the common limit at the second, which is therefore the one
  // named.
  EXPECT_EQ(refusal({{"a.bin", full}, {"b.bin", full}}),
            "asset 'b.bin' is too large (8 MB each, 10 MB together)");
}

}  // namespace
}  // namespace rovedizi::visual

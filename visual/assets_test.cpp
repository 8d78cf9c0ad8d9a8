#include "visual/assets.h"

#include <gtest/gtest.h>

#include "util/base64.h"

namespace rovedizi::visual {
namespace {

std::string refusal(const std::map<std::string, std::string>& assets) {
  auto checked = validate_visual_assets(assets);
  return checked ? std::string("passed") : checked.error();
}

TEST(VisualAssets, DecodesInAscendingNameOrder) {
  auto checked = validate_visual_assets(
      {{"b.png", util::base64_encode("bee")}, {"a-1_x.glb", util::base64_encode("ay")}});
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(*checked, (VisualAssets{{"a-1_x.glb", "ay"}, {"b.png", "bee"}}));
}

TEST(VisualAssets, RefusesWithTheFirstFault) {
  std::map<std::string, std::string> many;
  for (int i = 0; i < 17; ++i) many["a" + std::to_string(i)] = "not base64!";
  EXPECT_EQ(refusal(many), "a visual takes at most 16 assets");
  EXPECT_EQ(refusal({{"a/b.png", "AA=="}}), "asset name 'a/b.png' must be a plain file name");
  EXPECT_EQ(refusal({{".hidden", "AA=="}}), "asset name '.hidden' must be a plain file name");
  EXPECT_EQ(refusal({{std::string(65, 'a'), "AA=="}}),
            "asset name '" + std::string(65, 'a') + "' must be a plain file name");
  EXPECT_EQ(refusal({{"Logo.png", "AA=="}, {"logo.png", "AA=="}}),
            "asset names must differ by more than case ('logo.png')");
  EXPECT_EQ(refusal({{"x.png", "AA"}}), "asset 'x.png' is not base64: malformed base64 text");
}

TEST(VisualAssets, SizesAreBoundEachAndTogether) {
  const std::string full = util::base64_encode(std::string(kVisualAssetBytes, 'a'));
  EXPECT_EQ(refusal({{"a.bin", full}}), "passed");
  EXPECT_EQ(refusal({{"a.bin", util::base64_encode(std::string(kVisualAssetBytes + 1, 'a'))}}),
            "asset 'a.bin' is too large (8 MB each, 10 MB together)");
  EXPECT_EQ(refusal({{"a.bin", full}, {"b.bin", full}}),
            "asset 'b.bin' is too large (8 MB each, 10 MB together)");
}

}  // namespace
}  // namespace rovedizi::visual

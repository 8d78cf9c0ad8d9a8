/*
 * Checks a visual's assets in one pass and decodes them, stopping at the first refusal, and words
 * the refusals for the user. The count is checked before any text is decoded; then each asset goes
 * through name, case clash, Base64 and size in that order.
 */
#include "visual/assets.h"

#include <algorithm>
#include <cctype>

#include "util/ascii.h"
#include "util/base64.h"

namespace rovedizi::visual {

namespace {

std::string lower(std::string text) {
  text = util::ascii_lower(text);
  return text;
}

std::unexpected<AssetError> refused(AssetError::Case which, const std::string& name = {}) {
  return std::unexpected(AssetError{which, name});
}

}  // namespace

bool is_plain_asset_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '.') return false;
  // The parameter is unsigned because std::isalnum is undefined for a negative char, which a byte
  // from 0x80 up may be.
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_';
  });
}

std::string to_string(const AssetError& error) {
  // The figures 16, 8 MB and 10 MB are written out in the texts, so a change to the limits in the
  // header needs a change here too.
  switch (error.which) {
    case AssetError::Case::TooMany:
      return "a visual takes at most 16 assets";
    case AssetError::Case::NotPlainName:
      return "asset name '" + error.name + "' must be a plain file name";
    case AssetError::Case::CaseClash:
      return "asset names must differ by more than case ('" + error.name + "')";
    case AssetError::Case::NotBase64:
      return "asset '" + error.name + "' is not base64: malformed base64 text";
    case AssetError::Case::TooLarge:
      return "asset '" + error.name + "' is too large (8 MB each, 10 MB together)";
  }
  return {};
}

std::string to_string(const MissingAsset& missing) {
  if (missing.names.empty())
    return "no asset named '" + missing.name + "' (pass files in show_visual's assets)";
  std::string names;
  for (const auto& name : missing.names) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  return "no asset named '" + missing.name + "' (this visual has " + names + ")";
}

std::expected<VisualAssets, AssetError> validate_visual_assets(const AssetTexts& assets) {
  if (assets.size() > kVisualAssets) return refused(AssetError::Case::TooMany);
  VisualAssets out;
  // Holds the folded names of the assets before this one. A linear search is enough for at most
  // 16.
  std::vector<std::string> seen;
  std::size_t total = 0;
  for (const auto& [name, text] : assets) {
    if (!is_plain_asset_name(name)) return refused(AssetError::Case::NotPlainName, name);
    auto folded = lower(name);
    if (std::find(seen.begin(), seen.end(), folded) != seen.end())
      return refused(AssetError::Case::CaseClash, name);
    seen.push_back(std::move(folded));
    auto bytes = util::base64_decode(text);
    if (!bytes) return refused(AssetError::Case::NotBase64, name);
    total += bytes->size();
    // Both bounds are inclusive. Two assets of 8,388,608 bytes each pass the first test, but their
    // sum of 16,777,216 is over 10,485,760, so the second is refused.
    if (bytes->size() > kVisualAssetBytes || total > kVisualAssetsTotal)
      return refused(AssetError::Case::TooLarge, name);
    out.emplace_back(name, std::move(*bytes));
  }
  return out;
}

}  // namespace rovedizi::visual

#pragma once

// The assets a visual names (images, models): each decoded from Base64 and checked, in the
// order given. Pure and thread-safe.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rovedizi::visual {

inline constexpr std::size_t kVisualAssets = 16;
inline constexpr std::size_t kVisualAssetBytes = 8'388'608;
inline constexpr std::size_t kVisualAssetsTotal = 10'485'760;

using VisualAssets = std::vector<std::pair<std::string, std::string>>;  // name, bytes
using AssetTexts = std::vector<std::pair<std::string, std::string>>;    // name, Base64 text

// Why the assets were refused; `name` is the asset's (CaseClash: the later of the two names).
struct AssetError {
  enum class Case : std::uint8_t {
    TooMany,       // more than 16
    NotPlainName,  // not a plain file name
    CaseClash,     // differs from an earlier name only by case
    NotBase64,     // the value is not Base64
    TooLarge,      // over 8 MiB, or all together over 10 MiB
  };
  Case which = Case::TooMany;
  std::string name;
};

std::string to_string(const AssetError& error);

// Whether `name` may name an asset: 1 to 64 letters, digits, '-', '.' and '_', not starting with
// '.', so that it is one file name and never a path.
bool is_plain_asset_name(std::string_view name);

// An asset a draw or a shader names that the visual does not have, and the names it has.
struct MissingAsset {
  std::string name = {};
  std::vector<std::string> names = {};
};

std::string to_string(const MissingAsset& missing);

// The decoded assets in the order given, or the first fault in that order.
std::expected<VisualAssets, AssetError> validate_visual_assets(const AssetTexts& assets);

}  // namespace rovedizi::visual

#pragma once

// The assets a visual names (images, models): each decoded from Base64 and checked, in ascending
// name order. Pure and thread-safe.

#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace rovedizi::visual {

inline constexpr std::size_t kVisualAssets = 16;
inline constexpr std::size_t kVisualAssetBytes = 8'388'608;
inline constexpr std::size_t kVisualAssetsTotal = 10'485'760;

using VisualAssets = std::vector<std::pair<std::string, std::string>>;  // name, bytes

// The decoded assets, or the refusal text: more than 16, a name that is not a plain file name
// or differs from an earlier one only by case, a value that is not Base64, one over 8 MiB or
// all together over 10 MiB.
std::expected<VisualAssets, std::string> validate_visual_assets(
    const std::map<std::string, std::string>& assets);

}  // namespace rovedizi::visual

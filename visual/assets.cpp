#include "visual/assets.h"

#include <algorithm>
#include <cctype>

#include "util/base64.h"

namespace rovedizi::visual {

namespace {

bool plain_name(const std::string& name) {
  if (name.empty() || name.size() > 64 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_';
  });
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::expected<VisualAssets, std::string> validate_visual_assets(
    const std::map<std::string, std::string>& assets) {
  if (assets.size() > kVisualAssets) return std::unexpected("a visual takes at most 16 assets");
  VisualAssets out;
  std::vector<std::string> seen;
  std::size_t total = 0;
  for (const auto& [name, text] : assets) {
    if (!plain_name(name))
      return std::unexpected("asset name '" + name + "' must be a plain file name");
    auto folded = lower(name);
    if (std::find(seen.begin(), seen.end(), folded) != seen.end())
      return std::unexpected("asset names must differ by more than case ('" + name + "')");
    seen.push_back(std::move(folded));
    auto bytes = util::base64_decode(text);
    if (!bytes) return std::unexpected("asset '" + name + "' is not base64: malformed base64 text");
    total += bytes->size();
    if (bytes->size() > kVisualAssetBytes || total > kVisualAssetsTotal)
      return std::unexpected("asset '" + name + "' is too large (8 MB each, 10 MB together)");
    out.emplace_back(name, std::move(*bytes));
  }
  return out;
}

}  // namespace rovedizi::visual

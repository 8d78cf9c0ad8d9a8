// PublishVisual's checks and storage: the asset check, the dry run followed by the files of a
// visual in the upload cache root (the script, one file per asset and the list of asset names),
// and their removal when the turn ended before the visual could be shown.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace rovedizi::dispatch {

inline constexpr std::size_t kVisualAssets = 16;
inline constexpr std::size_t kVisualAssetBytes = 8'388'608;
inline constexpr std::size_t kVisualAssetsTotal = 10'485'760;

using VisualAssets = std::vector<std::pair<std::string, std::string>>;  // name, bytes

// Decodes and checks the assets, in ascending name order; the refusal text otherwise.
std::expected<VisualAssets, std::string> validate_visual_assets(
    const std::map<std::string, std::string>& assets);

struct StoredVisual {
  std::filesystem::path path;  // the stored script
  std::vector<std::string> printed;
  std::uint32_t checked_interactions = 0;
};

// The dry run, then the files: "visual script failed: " and the run's text, or an io text;
// nothing is left behind by a failure. Blocking.
std::expected<StoredVisual, std::string> run_visual_script(
    const std::filesystem::path& folder, const std::string& id, const std::string& script,
    const VisualAssets& assets, std::shared_ptr<const std::atomic<bool>> stop);

// Removes the visual's files; every failure is ignored. Blocking.
void remove_visual_files(const std::filesystem::path& folder, const std::string& id);

}  // namespace rovedizi::dispatch

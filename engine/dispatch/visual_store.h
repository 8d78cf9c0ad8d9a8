// PublishVisual's storage: the dry run followed by the files of a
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

#include "visual/assets.h"

namespace rovedizi::dispatch {

using visual::VisualAssets;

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

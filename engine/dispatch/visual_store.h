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
#include <system_error>
#include <utility>
#include <vector>

#include "visual/assets.h"
#include "visual/run.h"

namespace rovedizi::dispatch {

using visual::VisualAssets;

struct StoredVisual {
  std::filesystem::path path;  // the stored script
  std::vector<std::string> printed;
  std::uint32_t checked_interactions = 0;
};

// Why PublishVisual shows no visual. One text per case (`to_string`): "visual script failed: "
// and the dry run's failure, the system's text when the folder or a file's temporary copy cannot
// be made or written, "failed to persist temporary file: " and the system's text when a written
// copy cannot be put in place, or "the call was cancelled".
struct VisualError {
  enum class Case { ScriptFailed, FolderNotMade, FileNotWritten, FileNotPersisted, Cancelled };
  Case which = Case::ScriptFailed;
  visual::RunError script_error;  // ScriptFailed
  std::error_code cause;          // FolderNotMade, FileNotWritten, FileNotPersisted
};

std::string to_string(const VisualError& error);

// The dry run, then the files; nothing is left behind by a failure. Blocking.
std::expected<StoredVisual, VisualError> run_visual_script(
    const std::filesystem::path& folder, const std::string& id, const std::string& script,
    const VisualAssets& assets, std::shared_ptr<const std::atomic<bool>> stop);

// Removes the visual's files; every failure is ignored. Blocking.
void remove_visual_files(const std::filesystem::path& folder, const std::string& id);

}  // namespace rovedizi::dispatch

#include "engine/core/assembly/state_files.h"

#include <spdlog/spdlog.h>

#include "engine/checkouts/project_actions/project_actions.h"
#include "util/atomic_file.h"
#include "util/private_files.h"
#include "util/read_file.h"
#include "util/time.h"

namespace rovedizi::engine {

namespace fs = std::filesystem;

std::expected<void, std::error_code> StateFile::before_rewrite() {
  if (!damaged_ || set_aside_) return {};
  std::error_code ec;
  if (!fs::exists(path_, ec)) {
    damaged_ = false;
    return {};
  }
  fs::path aside = path_;
  aside += ".damaged-" + std::to_string(util::now_unix_ms());
  fs::rename(path_, aside, ec);
  if (ec) return std::unexpected(ec);
  spdlog::warn("state file set aside before its first rewrite path={} aside={}", path_.string(),
               aside.string());
  set_aside_ = std::move(aside);
  return {};
}

namespace {

constexpr std::string_view kProjectActionsFile = "project-actions.json";

// Copies the data directory's shared actions file into the profile folder when the profile has
// no file of its own yet. The engine lock keeps another engine from writing either file.
void adopt_legacy_project_actions(const fs::path& data_dir, const fs::path& profile_folder) {
  const fs::path own = profile_folder / kProjectActionsFile;
  const fs::path legacy = data_dir / kProjectActionsFile;
  std::error_code ec;
  // Only a file that is surely absent is replaced; a failed look-up leaves things as they are.
  if (fs::symlink_status(own, ec).type() != fs::file_type::not_found) return;
  if (!fs::is_regular_file(legacy, ec)) return;
  auto text = util::read_file(legacy);
  if (!text) {
    spdlog::warn("project actions: legacy store unreadable; not adopted path={} error={}",
                 legacy.string(), text.error().message());
    return;
  }
  util::create_private_dirs(profile_folder, ec);
  std::expected<void, std::error_code> copied = std::unexpected(ec);
  if (!ec) copied = util::write_file_atomic(own, *text, util::kPrivateFileMode);
  if (!copied) {
    spdlog::warn("project actions: legacy store not adopted path={} error={}", own.string(),
                 copied.error().message());
    return;
  }
  spdlog::info("project actions: legacy store adopted from={} to={}", legacy.string(),
               own.string());
}

}  // namespace

std::expected<std::shared_ptr<project_actions::ProjectActionsService>, EngineError>
open_project_actions(const fs::path& data_dir, const fs::path& profile_folder) {
  adopt_legacy_project_actions(data_dir, profile_folder);
  return project_actions::ProjectActionsService::open_store(profile_folder);
}

}  // namespace rovedizi::engine

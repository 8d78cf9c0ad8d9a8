#include "engine/core/instance/data_dir.h"

#include "util/private_files.h"

namespace rovedizi::instance {

std::expected<std::filesystem::path, DataDirError> data_dir(const util::EnvLookup& env) {
  if (auto dir = env("ROVEDIZI_DATA_DIR")) return std::filesystem::path(*dir);
  if (auto home = env("HOME")) return std::filesystem::path(*home) / ".rovedizi";
  return std::unexpected(DataDirError{DataDirError::Case::NoHome});
}

std::string to_string(const DataDirError& error) {
  switch (error.what) {
    case DataDirError::Case::NoHome:
      break;
  }
  return "HOME not set";
}

std::expected<void, std::error_code> create_private_dir(const std::filesystem::path& dir) {
  return util::create_private_dirs_synced(dir);
}

}  // namespace rovedizi::instance

/*
 * Picks the data folder, ROVEDIZI_DATA_DIR before HOME, and creates folders with their missing
 * parents.
 */
#include "engine/instance/data_dir.h"

#include <sys/stat.h>

#include <cerrno>

namespace rovedizi::instance {

std::expected<std::filesystem::path, DataDirError> data_dir(const util::EnvLookup& env) {
  if (auto dir = env("ROVEDIZI_DATA_DIR")) return std::filesystem::path(*dir);
  if (auto home = env("HOME")) return std::filesystem::path(*home) / ".rovedizi";
  return std::unexpected(DataDirError{"HOME not set"});
}

std::expected<void, std::error_code> create_private_dir(const std::filesystem::path& dir) {
  if (dir.empty())
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  const auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    // Parents come first because mkdir makes a single level; those created here get mode 0700 too,
    // while existing folders keep theirs.
    if (auto made = create_private_dir(parent); !made) return made;
  }
  // EEXIST is let through, as another process may have made the folder since the check above; the
  // next test rejects a plain file of that name.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  if (!std::filesystem::is_directory(dir, ec)) {
    return std::unexpected(ec ? ec : std::make_error_code(std::errc::not_a_directory));
  }
  return {};
}

}  // namespace rovedizi::instance

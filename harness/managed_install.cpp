/*
 * Finds the managed adapters folder from environment variables and decides whether one archive
 * install in it is finished. read_install_marker builds on server_version_dir, which builds on
 * adapters_dir, and an empty result at one step passes straight through the next. Nothing is
 * cached, so a call sees the environment and the disk as they are then.
 */
#include "harness/managed_install.h"

#include <string>

#include "process/env_value.h"
#include "util/read_file.h"
#include "util/utf8.h"

namespace rovedizi::harness::install {

namespace fs = std::filesystem;

std::optional<fs::path> adapters_dir(const util::EnvLookup& env) {
  if (auto dir = process::env_nonempty(env, "ROVEDIZI_ADAPTERS_DIR")) return fs::path(*dir);
  if (auto data = process::env_nonempty(env, "ROVEDIZI_DATA_DIR"))
    return fs::path(*data) / "adapters";
  if (auto home = process::env_nonempty(env, "HOME"))
    return fs::path(*home) / ".rovedizi" / "adapters";
  return std::nullopt;
}

std::optional<fs::path> server_version_dir(std::string_view folder, std::string_view version,
                                           const util::EnvLookup& env) {
  auto managed = adapters_dir(env);
  if (!managed) return std::nullopt;
  return *managed / std::string(folder) / std::string(version);
}

std::optional<fs::path> read_install_marker(std::string_view folder, std::string_view version,
                                            std::string_view executable, std::string_view stamp,
                                            const util::EnvLookup& env) {
  auto dir = server_version_dir(folder, version, env);
  if (!dir) return std::nullopt;
  auto text = util::read_file(*dir / kInstallMarker);
  if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
  // Only the file's text is trimmed: a marker of "v1\n" matches the stamp "v1", while a stamp with
  // outer spaces never matches.
  if (util::trim(*text) != stamp) return std::nullopt;
  auto entry = *dir / std::string(executable);
  std::error_code ec;
  // The error_code form returns false instead of throwing when the entry is missing or cannot be
  // examined.
  if (!fs::is_regular_file(entry, ec)) return std::nullopt;
  return entry;
}

HarnessError node_not_found() {
  return HarnessError::binary_not_found(
      "node (required to run the agent's npm-distributed ACP adapter; searched PATH, the login "
      "shell's PATH, and fnm/nvm/volta/pnpm/bun install dirs)");
}

}  // namespace rovedizi::harness::install

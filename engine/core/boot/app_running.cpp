#include "engine/core/boot/app_running.h"

#include <system_error>

namespace rovedizi::engine {

namespace fs = std::filesystem;

std::optional<fs::path> app_bundle_path(const std::optional<std::string>& app) {
  if (!app || app->empty()) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(*app, ec)) return std::nullopt;
  return fs::path(*app);
}

}  // namespace rovedizi::engine

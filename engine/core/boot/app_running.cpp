#include "engine/core/boot/app_running.h"

#include <system_error>

namespace rovedizi::engine {

namespace fs = std::filesystem;

bool app_is_running(const std::optional<std::string>& app, const fs::path& proc) {
  if (!app || app->empty()) return false;
  const fs::path folder = (fs::path(*app) / "Contents" / "MacOS").lexically_normal();
  std::error_code ec;
  for (fs::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    const fs::path exe = fs::read_symlink(it->path() / "exe", link_ec);
    if (link_ec) continue;
    const auto file = exe.filename().string();
    if (file == "Rovedizi Engine" || file == "rovedizi-engine") continue;
    if (exe.parent_path().lexically_normal() == folder) return true;
  }
  return false;
}

std::optional<fs::path> app_bundle_path(const std::optional<std::string>& app) {
  if (!app || app->empty()) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(*app, ec)) return std::nullopt;
  return fs::path(*app);
}

}  // namespace rovedizi::engine

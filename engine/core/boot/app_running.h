// The desktop application's bundle, as the self-updater locates it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace rovedizi::engine {

// The desktop application's bundle named by ROVEDIZI_APP (`app`): none when it is unset, empty or
// no folder. The self-updater's application locator. Blocking (one file-system lookup).
std::optional<std::filesystem::path> app_bundle_path(const std::optional<std::string>& app);

}  // namespace rovedizi::engine

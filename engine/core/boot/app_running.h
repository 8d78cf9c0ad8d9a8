// Whether the desktop application is running: some process other than the engine runs an
// executable directly inside the Contents/MacOS folder of the bundle named by ROVEDIZI_APP.
// The restart into an installed update waits for it. Blocking (reads /proc).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace rovedizi::engine {

// False when `app` is none or no such process runs; `proc` is the process table's folder.
bool app_is_running(const std::optional<std::string>& app,
                    const std::filesystem::path& proc = "/proc");

// The desktop application's bundle named by ROVEDIZI_APP (`app`): none when it is unset, empty or
// no folder. The self-updater's application locator. Blocking (one file-system lookup).
std::optional<std::filesystem::path> app_bundle_path(const std::optional<std::string>& app);

}  // namespace rovedizi::engine

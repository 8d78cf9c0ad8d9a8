// Restarting the application's per-user background service through the system's service
// manager. Linux has no counterpart of the launchd service the desktop application installs,
// so a restart here is always refused; the engine restarts through the application instead.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace rovedizi::platform {

// Always "service restart is not available on this platform".
std::expected<void, std::string> restart_app_service(std::string_view service_label);

}  // namespace rovedizi::platform

// The process-wide hooks the self-updater reads, installed once by the boot. Each slot keeps
// the first callable ever put into it. Thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

namespace rovedizi::update {

// The desktop application's bundle, or none when it cannot be found. Blocking: it may look at
// the file system.
using AppLocator = std::function<std::optional<std::filesystem::path>()>;
using RestartHook = std::function<void()>;
// Whether a restart into an installed version may happen now (the application is running).
// Blocking: it may look through the process table.
using RestartGate = std::function<bool()>;

// False (dropping the callable) when the slot is already filled.
bool install_app_locator(AppLocator locator);
bool install_restart_hook(RestartHook hook);
bool install_restart_gate(RestartGate gate);

// The installed hooks, or empty functions.
AppLocator app_locator();
RestartHook restart_hook();
RestartGate restart_gate();

}  // namespace rovedizi::update

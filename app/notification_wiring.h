#pragma once

// What engine mode sets up for desktop notifications before the engine starts: the desktop
// application's bundle identifier, the handler of a clicked banner (which reopens the
// application on the banner's chat) and the notification centre's delegate.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/env.h"

namespace rovedizi::app {

// The desktop's opener of links, found through PATH.
inline constexpr const char* kOpenProgram = "xdg-open";

// The CFBundleIdentifier string of an Info.plist in XML form: the first "<string>" after the
// key, up to the next "</string>", trimmed and without NUL characters; nothing when a marker
// is missing or the identifier is empty.
std::optional<std::string> extract_bundle_identifier(std::string_view plist);

// Reads `Contents/Info.plist` in the bundle at `app_path` as UTF-8 text; nothing when it cannot.
std::optional<std::string> read_bundle_identifier(const std::filesystem::path& app_path);

// The arguments of the opener for a clicked banner: the link "rovedizi://notification/<chat id>"
// (the desktop's handler of the link scheme is the application).
std::vector<std::string> open_arguments(std::string_view chat_id);

// Runs `program` with `open_arguments` through the process kit and waits for it; logs a warning
// when it cannot be started or ends unsuccessfully. Blocking.
void open_app_for_banner(std::string_view chat_id, const std::string& program = kOpenProgram);

// Reads `ROVEDIZI_APP`, stores the bundle identifier, installs the main queue, registers the
// click handler and starts listening for clicks on the main thread. Never fails and never logs.
void wire_notifications(const util::EnvLookup& env);

}  // namespace rovedizi::app

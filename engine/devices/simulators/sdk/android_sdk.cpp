/*
 * Finds an Android SDK folder and reports which of its tools are there. android_sdk tries
 * candidate folders in a fixed order and hands them to inspect_sdk, which checks for the tool
 * files; the resulting record feeds emulator_path and android_unavailable_reason. No tool is run,
 * so the record shows only which files were on disk at the search.
 */
#include "engine/devices/simulators/sdk/android_sdk.h"

#include <fmt/format.h>

#include <system_error>

#include "util/utf8.h"

namespace rovedizi::simulators {

namespace fs = std::filesystem;

namespace {

// The error_code form keeps a path that cannot be looked at from throwing; it counts as no file.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

// An explicit folder gives a record even with no tools in it, which lets
// android_unavailable_reason name the folder and what it lacks.
std::optional<AndroidSdk> inspect_sdk(const fs::path& folder, bool explicit_folder) {
  AndroidSdk sdk;
  sdk.root = folder;
  sdk.adb = is_file(folder / "platform-tools" / "adb");
  sdk.emulator = is_file(folder / "emulator" / "emulator");
  sdk.avdmanager = is_file(folder / "cmdline-tools" / "latest" / "bin" / "avdmanager");
  if (!sdk.avdmanager) sdk.legacy_avdmanager = is_file(folder / "tools" / "bin" / "avdmanager");
  if (!explicit_folder && !sdk.adb && !sdk.emulator) return std::nullopt;
  return sdk;
}

std::optional<AndroidSdk> android_sdk(const util::EnvLookup& env) {
  // An explicit variable decides; a blank one sends the search on without the other variable.
  // A value that is not UTF-8 counts as not set.
  auto given = env("ANDROID_HOME");
  if (!given || !util::is_valid_utf8(*given)) given = env("ANDROID_SDK_ROOT");
  if (given && !util::is_valid_utf8(*given)) given.reset();
  if (given) {
    auto value = std::string(util::trim(*given));
    if (!value.empty()) return inspect_sdk(value, true);
  }
  fs::path home;
  if (auto h = env("HOME")) {
    home = *h;
  } else if (auto u = env("USERPROFILE")) {
    home = *u;
  }
  fs::path local =
      env("LOCALAPPDATA") ? fs::path(*env("LOCALAPPDATA")) : home / "AppData" / "Local";
  // With HOME=/home/dev and no LOCALAPPDATA these are /home/dev/Library/Android/sdk,
  // /home/dev/Android/Sdk and /home/dev/AppData/Local/Android/Sdk.
  for (const auto& folder : {home / "Library" / "Android" / "sdk", home / "Android" / "Sdk",
                             local / "Android" / "Sdk"}) {
    if (auto sdk = inspect_sdk(folder, false)) return sdk;
  }
  auto path = env("PATH");
  if (!path) path = env("Path");
  if (path) {
    std::string_view rest = *path;
    while (true) {
      auto end = rest.find(':');
      auto dir = rest.substr(0, end);
      if (!dir.empty()) {
        fs::path adb = fs::path(std::string(dir)) / "adb";
        if (is_file(adb)) {
          std::error_code ec;
          // Links are resolved first: /usr/local/bin/adb linked to /opt/sdk/platform-tools/adb
          // gives the root /opt/sdk, where the unresolved path would give /usr/local.
          auto real = fs::canonical(adb, ec);
          if (ec) real = adb;
          auto tools = real.parent_path();
          auto root = tools.parent_path();
          if (!tools.empty() && !root.empty() && root != tools) {
            if (auto sdk = inspect_sdk(root, false)) return sdk;
          }
        }
      }
      // Must come before the next line: npos + 1 is 0, so substr would return the same text and
      // the loop would not end.
      if (end == std::string_view::npos) break;
      rest = rest.substr(end + 1);
    }
  }
  return std::nullopt;
}

std::optional<fs::path> emulator_path(const std::optional<AndroidSdk>& sdk) {
  if (!sdk || !sdk->emulator) return std::nullopt;
  return sdk->root / "emulator" / "emulator";
}

// Only the first lack is reported, so a user missing several parts sees the next message after
// fixing one.
std::optional<std::string> android_unavailable_reason(const std::optional<AndroidSdk>& sdk) {
  if (!sdk) {
    return "Android SDK was not found. Install it with Android Studio or set ANDROID_HOME to your "
           "SDK directory.";
  }
  const auto root = sdk->root.string();
  if (!sdk->adb) {
    return fmt::format(
        "Android SDK Platform-Tools are missing from {}. Install them in Android Studio's SDK "
        "Manager.",
        root);
  }
  if (!sdk->emulator) {
    return fmt::format(
        "Android Emulator is missing from {}. Install it in Android Studio's SDK Manager.", root);
  }
  if (!sdk->avdmanager && !sdk->legacy_avdmanager) {
    return fmt::format(
        "Android SDK Command-line Tools (latest) are missing from {}. Install them in Android "
        "Studio's SDK Manager.",
        root);
  }
  // The legacy tool must be present here, as the case with neither has already returned.
  if (!sdk->avdmanager) {
    return fmt::format(
        "The Android SDK command-line tools in {} are an older, unsupported version. Install "
        "Android SDK Command-line Tools (latest) in Android Studio's SDK Manager under SDK Tools.",
        root);
  }
  return std::nullopt;
}

}  // namespace rovedizi::simulators

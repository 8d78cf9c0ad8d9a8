#pragma once

// The Android SDK the device hub uses: found once when the simulators service is made, from
// ANDROID_HOME / ANDROID_SDK_ROOT, the usual folders or the adb on PATH. Blocking (file status
// calls): run on the pool or at start-up.

#include <filesystem>
#include <optional>
#include <string>

#include "util/env.h"

namespace rovedizi::simulators {

struct AndroidSdk {
  std::filesystem::path root;
  bool adb = false;
  bool emulator = false;
  bool avdmanager = false;
  bool legacy_avdmanager = false;  // looked at only without the current one
};

// The record of `folder`; none when not `explicit_folder` and it has neither adb nor emulator.
std::optional<AndroidSdk> inspect_sdk(const std::filesystem::path& folder, bool explicit_folder);

// The search, first success wins.
std::optional<AndroidSdk> android_sdk(const util::EnvLookup& env = util::process_env());

// root/emulator/emulator when the SDK has it.
std::optional<std::filesystem::path> emulator_path(const std::optional<AndroidSdk>& sdk);

// Why Android cannot be used, or none when it can.
std::optional<std::string> android_unavailable_reason(const std::optional<AndroidSdk>& sdk);

}  // namespace rovedizi::simulators

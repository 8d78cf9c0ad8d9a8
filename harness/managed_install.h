#pragma once

// Where managed installs live and how a finished archive install is recognised: the lookups
// that both the installer (which writes the managed adapters folder) and the adapters that
// launch from it need. They never fail and take no lock: every error reads as "not
// installed". Blocking (file-system calls).

#include <filesystem>
#include <optional>
#include <string_view>

#include "harness/harness_error.h"
#include "util/env.h"

namespace rovedizi::harness::install {

inline constexpr std::string_view kInstallMarker = ".rovedizi-install-ok";

// ROVEDIZI_ADAPTERS_DIR when set and non-empty; else ROVEDIZI_DATA_DIR/adapters; else
// HOME/.rovedizi/adapters; else none. Never creates the folder.
std::optional<std::filesystem::path> adapters_dir(const util::EnvLookup& env = util::process_env());

// <managed>/<folder>/<version>, none without a managed folder.
std::optional<std::filesystem::path> server_version_dir(
    std::string_view folder, std::string_view version,
    const util::EnvLookup& env = util::process_env());

// The executable of a finished archive install: the marker, trimmed, equals `stamp` byte for
// byte and the executable is a regular file.
std::optional<std::filesystem::path> read_install_marker(
    std::string_view folder, std::string_view version, std::string_view executable,
    std::string_view stamp, const util::EnvLookup& env = util::process_env());

// The failure of every road that needs node to start an npm-distributed adapter and finds none.
HarnessError node_not_found();

}  // namespace rovedizi::harness::install

#pragma once

// The key of a family's cached model catalog: the agent program's identity and version and a
// SHA-256 over the program, the family's configuration and credential files (whole contents),
// the adapter's extra files and the family's provider variables. Nothing read is interpreted,
// kept or logged; only the digest leaves.
//
// Blocking (reads files, may run the program for its version): call it on the blocking pool.
// Holds no state. Compiled into the framework library, so the adapters can call it without the
// installer.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "harness/family_traits.h"
#include "harness/harness_error.h"
#include "harness/model.h"

namespace rovedizi::harness::install {

// What the key reads of the engine's process; tests pass their own.
struct ConfigSurroundings {
  std::string home;
  // Every environment variable as (name, value) bytes.
  std::vector<std::pair<std::string, std::string>> environment;
  // The engine's current folder, or why it cannot be determined (only OpenCode needs it).
  std::expected<std::filesystem::path, std::error_code> current_dir;

  // `harness::home_dir`, the process environment and the current folder.
  static ConfigSurroundings of_process();
};

// The family's configuration and credential files in hashing order, located through its folder
// overrides (a variable counts when set and not empty), as its record names them. Fails with
// Io only for a family that reads project files (OpenCode) without a current folder.
std::expected<std::vector<std::filesystem::path>, HarnessError> family_config_files(
    const FamilyTraits& family, const ConfigSurroundings& surroundings);

// The prefixes of the family's provider variables.
std::span<const std::string_view> provider_prefixes(const FamilyTraits& family);

// The catalog key: the executable's canonical path (as given when it cannot be resolved), its
// probed version, and the fingerprint as 64 lower-case hex digits. A listed file that exists but
// cannot be read fails with Io; a missing one is hashed as missing.
std::expected<ModelDiscoveryContext, HarnessError> agent_config_paths(
    const FamilyTraits& family, const std::filesystem::path& executable,
    const std::vector<std::filesystem::path>& extra_files);
std::expected<ModelDiscoveryContext, HarnessError> agent_config_paths(
    const FamilyTraits& family, const std::filesystem::path& executable,
    const std::vector<std::filesystem::path>& extra_files, const ConfigSurroundings& surroundings);

}  // namespace rovedizi::harness::install

#pragma once

// The memory of a failed start-up prewarm: a marker in the adapters folder naming the package,
// its version and when the install failed, so that an engine start does not spend a network
// install that failed the last time (a version the registry does not have, no network) more
// than once a day. Blocking (small file reads and writes); call on the pool. Thread-safe.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "harness/install/managed_dir.h"

namespace rovedizi::harness::install {

// How long a failed prewarm of the same package and version is not tried again.
inline constexpr std::chrono::hours kPrewarmRetryAfter{24};

// The marker's file in the adapters folder.
inline constexpr const char* kPrewarmFailedFile = "prewarm-failed.json";

// When a prewarm of `spec` failed less than kPrewarmRetryAfter before `now_ms` (Unix ms), that
// time; nothing when the prewarm is due (no marker, another package or version, an older or
// unreadable marker, or one from the future).
std::optional<std::int64_t> recent_prewarm_failure(const std::filesystem::path& adapters,
                                                   const NpmPackageSpec& spec, std::int64_t now_ms);

// Writes the marker for `spec` failing at `now_ms` (the folder is created owner-only).
void remember_prewarm_failure(const std::filesystem::path& adapters, const NpmPackageSpec& spec,
                              std::int64_t now_ms);

// Removes the marker after a prewarm that succeeded.
void forget_prewarm_failure(const std::filesystem::path& adapters);

}  // namespace rovedizi::harness::install

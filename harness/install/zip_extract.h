#pragma once

// Unpacking a downloaded zip archive into a staging folder, and marking the unpacked top-level
// files executable. Blocking: run on the blocking pool.
//
// Refused (nothing further is written; what was written stays for the caller to delete): more
// than 4096 entries (checked before anything is written), declared sizes above 2 GiB in total,
// an entry path that is absolute, carries a drive or share prefix or climbs out with "..",
// links and special files, an entry that would replace the archive itself, and an entry whose
// unpacked size differs from its declaration. Stored permission bits are not applied.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "harness/harness_error.h"

namespace rovedizi::harness::install {

inline constexpr std::size_t kMaxArchiveEntries = 4096;
inline constexpr std::uint64_t kMaxArchiveBytes = 2048ull * 1024 * 1024;

std::expected<void, HarnessError> extract_zip(const std::filesystem::path& archive,
                                              const std::filesystem::path& destination);

// The entry name as a relative path that stays inside the destination, or none for a name
// that must be refused.
std::optional<std::filesystem::path> enclosed_name(std::string_view name);

// Adds 0755 to every regular file directly in `folder` (links and sub-folders skipped).
std::expected<void, std::error_code> make_files_executable(const std::filesystem::path& folder);

}  // namespace rovedizi::harness::install

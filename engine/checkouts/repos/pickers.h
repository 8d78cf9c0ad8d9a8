#pragma once

// The folder and drive pickers' file work: the strict home folder, one folder's entries
// (ListFolders) and the mounted volumes (ListDrives). Blocking: each runs on its picker's named
// worker thread. Nothing is kept between calls.

#include <expected>
#include <filesystem>
#include <string>

#include "engine/checkouts/repos/repo_error.h"
#include "engine/wire/rpc_types/repo_results.h"
#include "util/env.h"

namespace rovedizi::repos {

inline constexpr std::size_t kFolderEntryCap = 500;
inline constexpr std::size_t kDriveCap = 50;

// HOME, else USERPROFILE: the first that is not empty, absolute, an existing folder (links
// followed) and UTF-8; NoHomeDir when neither is.
std::expected<std::filesystem::path, RepoError> require_home_dir(const util::EnvLookup& env);

// Folders first, then by lower-cased name; hidden entries left out; at most 500.
// FolderAccessDenied when access is refused, FolderUnreadable for any other failure.
std::expected<rpc_types::ListFoldersResult, RepoError> list_folder_entries(
    const std::filesystem::path& folder);

// "/" first, then the mount points of block devices in `mountinfo` (a /proc/self/mountinfo
// text), each named by its last component; one entry per mount point; at most 50.
rpc_types::ListDrivesResult list_volume_drives(
    const std::filesystem::path& mountinfo = "/proc/self/mountinfo");

}  // namespace rovedizi::repos

#pragma once

// What the device pickers compute once their worker thread runs: the file picker's list
// (SearchFiles: the chat's recent paths first when nothing is typed, then index hits, at most
// 8) and the home-folder picker's ranked folders (SearchHomeFolders). Blocking; each call runs
// on its picker's named thread and shares only the search indexes.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/checkouts/workspace/search/search_error.h"
#include "engine/checkouts/workspace/search/search_service.h"
#include "engine/wire/rpc_types/repo_results.h"

namespace rovedizi::workspace::search {

inline constexpr std::size_t kDeviceFileHits = 8;

// "could not search workspace: " and the system's text when `folder` cannot be resolved;
// "workspace search is unavailable: " and the index's text.
std::expected<std::vector<rpc_types::FileSearchHit>, SearchError> search_device_files(
    WorkspaceSearch& service, const std::filesystem::path& folder, std::string_view query,
    const std::vector<std::string>& candidates);

// `home` is the strict home folder; `limit` as the request gave it.
std::expected<rpc_types::SearchHomeFoldersResult, SearchError> search_home_folders(
    WorkspaceSearch& service, const std::filesystem::path& home, std::string_view query,
    std::size_t limit);

}  // namespace rovedizi::workspace::search

#pragma once

// Paged listings of one workspace folder (ListWorkspaceDirectory): the folder's direct children
// (hidden files yes; .git and save siblings never; ignored entries only on request, then
// marked), folders first, then files, then links, by lower-cased name; pages of 500 under a
// cap of 50,000. The cursor carries a fingerprint of the whole sorted folder, so a folder that
// changed between pages is refused ("restart listing") instead of showing a mix. No state is
// kept between pages. Blocking; run on the pool.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/checkouts/workspace/paths.h"
#include "engine/wire/rpc_types/workspace_results.h"

namespace rovedizi::workspace {

inline constexpr std::size_t kPageSize = 500;
inline constexpr std::size_t kEntryCap = 50'000;

struct ListingLimits {
  std::size_t page_size = kPageSize;
  std::size_t entry_cap = kEntryCap;
};

// One page, without `checkoutId` and `mutationCapabilities` (the handler adds them). Errors:
// those of `open_dir_checked`, "invalid directory cursor", "directory cursor does not match this
// request; restart listing", "directory changed between pages; restart listing", "directory
// cursor is out of range; restart listing", "directory listing cancelled".
PathResult<rpc_types::ListWorkspaceDirectoryResult> list_directory_page(
    const std::filesystem::path& root, const std::string& directory, bool include_ignored,
    const std::optional<std::string>& cursor, const std::atomic<bool>& cancel,
    ListingLimits limits = {});

}  // namespace rovedizi::workspace

#pragma once

// Untracked files in the working-tree capture: each untracked path of the status listing becomes
// an added file, text files with a synthetic new-file patch, within a 3 MiB read budget.
// Directories (nested repositories) and special files (pipes, sockets, devices) are listed as
// binary with counts 0 and never opened. Blocking: call it on the pool.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/wire/rpc_types/workspace_results.h"

namespace rovedizi::diff_sync {

// The text unchanged, or as a JSON string when it holds white space, a double quote or a
// backslash.
std::string quote_diff_path(std::string_view text);

// Appends entries to `files` and patches to `patch`; may set `truncated`. Never fails.
void add_untracked_files(const std::filesystem::path& checkout, std::string_view status_output,
                         std::vector<rpc_types::CheckoutDiffFile>& files, std::string& patch,
                         bool& truncated);

}  // namespace rovedizi::diff_sync

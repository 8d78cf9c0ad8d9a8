#pragma once

// Conditional atomic saves (WriteWorkspaceFile): the save goes through only while the file on
// disk is still the one the application read (same content hash, same file state around the
// write), by a ".rovedizi-save-" sibling that is flushed, checked again and renamed over the
// file through a handle of its folder opened without following links, then read back. A
// conflict is an ordinary outcome; no sibling survives any outcome.
// Blocking; run on the pool, with the caller's locks held until it returns.

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "engine/checkouts/workspace/paths.h"
#include "engine/wire/rpc_types/workspace_results.h"

namespace rovedizi::workspace {

// The current state and bytes of the file: "file exceeds the editable limit" (`TooLarge`),
// "file changed while preparing write; retry", the errors of `open_file_checked`.
PathResult<std::pair<FileState, std::string>> prepare_write(const std::filesystem::path& root,
                                                            std::string_view path);

// "binary files are not writable", "unsupported text encoding is not writable", "mixed line
// endings are not writable" (all Unsupported).
PathResult<void> check_writable_text(std::string_view bytes);

// The save. Errors: "file write cancelled", "file has no parent directory", "published file
// verification failed", the system's texts and those above.
PathResult<rpc_types::WriteWorkspaceFileResult> write_file_atomically(
    const std::filesystem::path& root, const std::string& path, const std::string& expected_hash,
    std::string_view bytes, const std::atomic<bool>& cancel);

}  // namespace rovedizi::workspace

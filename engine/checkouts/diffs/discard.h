#pragma once

// Discarding every uncommitted change of a checkout, only while it is safe: the tree must still
// give the diff the user confirmed (its checksum), have a commit to restore from, be captured
// whole, and involve no directory-level change. The restore and clean lists come from the status
// listing of that very confirmed capture, so a file created after the confirmation (an editor's
// autosave) is never deleted. A final capture checks that nothing is left.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/checkouts/diffs/capture.h"

namespace rovedizi::diff_sync {

// Consecutive chunks of at most 16,384 bytes of paths (each counted with one separator byte); a
// longer path is a chunk of its own.
std::vector<std::vector<std::string>> chunk_paths(const std::vector<std::string>& paths);

// True when any path under `checkout` is a directory by lstat.
bool any_directory(const std::filesystem::path& checkout, const std::vector<std::string>& paths);

// git -C <checkout> --literal-pathspecs <args> -- <chunk> for each chunk, in order; the first
// failure ends it.
boost::asio::awaitable<std::expected<void, DiffError>> run_git_chunked(
    std::filesystem::path checkout, std::vector<std::string> args, std::vector<std::string> paths);

// `after_confirm` runs once the checksum matched, before anything is changed (tests use it to
// change the tree at that moment).
boost::asio::awaitable<Captured> discard_changes(std::filesystem::path checkout,
                                                 std::string expected_checksum,
                                                 std::function<void()> after_confirm = {});

}  // namespace rovedizi::diff_sync

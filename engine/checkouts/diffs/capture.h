#pragma once

// The checkout diff capture: everything that differs between a base (HEAD by default) and the
// working tree, untracked files included, with the git status of every path and a checksum
// naming the whole snapshot. Every output is bounded; a reached bound marks the capture
// truncated. The capture never writes the repository: its diff runs read a private copy of the
// index (git refreshes stale stat data in the index it reads, which would otherwise rewrite
// .git/index and hold .git/index.lock under the user's own git commands), and its status run
// takes no optional locks. Its git runs happen one after another.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/checkouts/diffs/git_runner.h"
#include "engine/checkouts/diffs/git_status.h"
#include "engine/wire/rpc_types/workspace_results.h"

namespace rovedizi::diff_sync {

using DiffFile = rpc_types::CheckoutDiffFile;

struct DiffCapture {
  std::string branch;
  std::string patch;
  std::vector<DiffFile> files;
  std::string checksum;
  std::optional<std::vector<git_status::GitStatusEntry>> gitStatus;
  bool statusComplete = false;
  std::optional<std::string> headSha;
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  bool truncated = false;
  // The raw status listing the capture read (working-tree captures only): a discard confirmed
  // against this capture's checksum acts on exactly these paths.
  std::string status_output;
  bool status_truncated = false;
};

using Captured = std::expected<DiffCapture, DiffError>;

// The marker a cut working-tree or turn patch ends with, and the one of a cut commit patch.
inline constexpr std::string_view kTruncatedMarker = "\n# Rovedizi diff truncated\n";
inline constexpr std::string_view kCommitTruncatedMarker = "\n# Vexil diff truncated\n";

// The pieces of NUL-separated output, as views into `bytes`: the empty ones between two NULs
// only with `keep_empty`, and an empty piece after the last NUL never.
std::vector<std::string_view> nul_fields(std::string_view bytes, bool keep_empty = false);
// NUL-separated output as lossy UTF-8 pieces.
std::vector<std::string> split_nul(std::string_view bytes, bool keep_empty);

std::vector<DiffFile> parse_name_status(std::string_view bytes);
void merge_numstat(std::vector<DiffFile>& files, std::string_view bytes);
// Compact JSON: path, oldPath (left out when absent), status, additions, deletions, binary.
std::string write_files_json(const std::vector<DiffFile>& files);

// Lower-case hex SHA-256 of branch, NUL, head, NUL, patch, NUL, files JSON, "1"/"0".
std::string diff_checksum(std::string_view branch, std::string_view head, std::string_view patch,
                          std::string_view files_json, bool truncated);

// Cuts `patch` at its last line feed and appends `marker`.
void cut_patch(std::string& patch, std::string_view marker);

// Sums the files' counts (wrapping) into the capture.
void sum_counts(DiffCapture& capture);

// The diff of two fixed trees or commits from the three diff runs' outputs, with the checksum
// over `branch` and `head`; a cut patch ends with `marker`.
DiffCapture assemble_tree_diff(std::string branch, std::string head, const GitOutput& name_status,
                               const GitOutput& numstat, const GitOutput& patch,
                               std::string_view marker);

// Copies a git index file keeping its times (git compares them with its entries' times); true
// when `source` does not exist. Blocking.
bool copy_index_file(const std::filesystem::path& source, const std::filesystem::path& target);

// The working-tree capture of `checkout` against `base` (HEAD, or the empty tree before the
// first commit, when absent). Errors: the failing diff or status run's message.
boost::asio::awaitable<Captured> capture_diff(std::filesystem::path checkout,
                                              std::optional<std::string> base = std::nullopt);

}  // namespace rovedizi::diff_sync

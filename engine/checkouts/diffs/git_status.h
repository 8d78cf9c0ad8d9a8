#pragma once

// Git status records: the fixed porcelain listing, its parser and the revision digest of a
// parsed status. Pure; thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/checkouts/diffs/git_runner.h"

namespace rovedizi::git_status {

enum class GitStatusCode : std::uint8_t {
  unchanged,
  added,
  modified,
  deleted,
  renamed,
  copied,
  unmerged,
  untracked,
  typeChanged
};

struct GitStatusEntry {
  std::string path;
  std::optional<std::string> oldPath;
  GitStatusCode index = GitStatusCode::unchanged;
  GitStatusCode worktree = GitStatusCode::unchanged;
  bool operator==(const GitStatusEntry&) const = default;
};

struct ParsedStatus {
  std::vector<GitStatusEntry> entries;
  bool complete = true;
};

// The porcelain status listing's arguments (after "-C" and the checkout).
std::vector<std::string> status_args();

// The code of one porcelain column letter; none for any other letter ("!" included).
std::optional<GitStatusCode> code_for_letter(char letter);
const char* code_word(GitStatusCode code);

// Entries sorted by path (bytes) with entries of the same path merged; `complete` false when the
// listing was cut or held pieces that could not be read.
ParsedStatus parse_porcelain(const diff_sync::GitOutput& output);

// The compact JSON array of `entries`: {"path","oldPath" (null when absent),"index","worktree"}.
std::string entries_json(const std::vector<GitStatusEntry>& entries);

// Lower-case hex SHA-256 of entries_json followed by one raw byte, 1 when complete else 0.
std::string status_revision(const std::vector<GitStatusEntry>& entries, bool complete);

}  // namespace rovedizi::git_status

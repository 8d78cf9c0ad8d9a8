/*
 * Turns git's NUL-separated status listing into sorted entries, one for each path, and gives them
 * a digest. status_args asks for the one form parse_porcelain reads; the parser maps letters
 * through code_for_letter, then sorts and merges; status_revision hashes the text entries_json
 * writes. Since the digest covers those JSON bytes, changing the entry order, the field order or a
 * code word changes revisions even where the checkout stayed the same.
 */
#include "engine/checkouts/diffs/git_status.h"

#include <algorithm>

#include "engine/checkouts/diffs/sha256.h"
#include "util/json_write.h"
#include "util/utf8.h"

namespace rovedizi::git_status {

std::vector<std::string> status_args() {
  // -z ends each path with a NUL and leaves it unquoted, which the parser relies on.
  // --no-optional-locks is an option of git itself, so it stands before the subcommand; it keeps a
  // status from taking the index lock just to refresh the index.
  return {"--no-optional-locks", "status", "--porcelain=v1", "-z", "--untracked-files=all"};
}

std::optional<GitStatusCode> code_for_letter(char letter) {
  switch (letter) {
    case ' ':
      return GitStatusCode::unchanged;
    case 'A':
      return GitStatusCode::added;
    case 'M':
      return GitStatusCode::modified;
    case 'D':
      return GitStatusCode::deleted;
    case 'R':
      return GitStatusCode::renamed;
    case 'C':
      return GitStatusCode::copied;
    case 'U':
      return GitStatusCode::unmerged;
    case '?':
      return GitStatusCode::untracked;
    case 'T':
      return GitStatusCode::typeChanged;
    default:
      return std::nullopt;
  }
}

const char* code_word(GitStatusCode code) {
  // Indexed by the enum's value, so the words must stay in the order of GitStatusCode.
  static const char* const words[] = {"unchanged", "added",    "modified",  "deleted",    "renamed",
                                      "copied",    "unmerged", "untracked", "typeChanged"};
  return words[static_cast<int>(code)];
}

ParsedStatus parse_porcelain(const diff_sync::GitOutput& output) {
  const std::string_view bytes = output.stdout_bytes;
  ParsedStatus parsed;
  parsed.complete = !output.truncated && (bytes.empty() || bytes.back() == '\0');
  std::size_t pos = 0;
  // The next piece from `pos` on (to the next NUL or the end); `pos` moves past it.
  auto take = [&]() -> std::optional<std::string_view> {
    if (pos >= bytes.size()) return std::nullopt;
    auto end = bytes.find('\0', pos);
    if (end == std::string_view::npos) end = bytes.size();
    auto piece = bytes.substr(pos, end - pos);
    pos = end + 1;
    return piece;
  };
  while (pos < bytes.size()) {
    if (bytes[pos] == '\0') {
      parsed.complete = false;
      break;
    }
    auto piece = *take();
    if (piece.size() < 4 || piece[2] != ' ') {
      parsed.complete = false;
      break;
    }
    const char x = piece[0];
    const char y = piece[1];
    const bool moved = x == 'R' || x == 'C' || y == 'R' || y == 'C';
    std::optional<std::string_view> old_piece;
    // The old path is a piece of its own after the new one: "R  new.txt", then "old.txt". It is
    // taken before any check can skip the record, or the walk would read it as the next record.
    if (moved) old_piece = take();
    auto index = code_for_letter(x);
    auto worktree = code_for_letter(y);
    auto path = piece.substr(3);
    // The record's end is known here, so a bad one is dropped and the walk goes on; a misshapen
    // piece above ends the walk.
    if (!index || !worktree || !util::is_valid_utf8(path)) {
      parsed.complete = false;
      continue;
    }
    GitStatusEntry entry{std::string(path), std::nullopt, *index, *worktree};
    if (moved) {
      if (!old_piece || old_piece->empty() || !util::is_valid_utf8(*old_piece)) {
        parsed.complete = false;
        continue;
      }
      entry.oldPath = std::string(*old_piece);
    }
    parsed.entries.push_back(std::move(entry));
  }
  // Stable, so records of one path keep git's order and the later one wins in the merge below.
  std::stable_sort(
      parsed.entries.begin(), parsed.entries.end(),
      [](const GitStatusEntry& a, const GitStatusEntry& b) { return a.path < b.path; });
  std::vector<GitStatusEntry> merged;
  for (auto& entry : parsed.entries) {
    if (merged.empty() || merged.back().path != entry.path) {
      merged.push_back(std::move(entry));
      continue;
    }
    auto& kept = merged.back();
    if (entry.index != GitStatusCode::unchanged && entry.index != GitStatusCode::untracked)
      kept.index = entry.index;
    if (entry.worktree != GitStatusCode::unchanged) kept.worktree = entry.worktree;
    if (!kept.oldPath) kept.oldPath = std::move(entry.oldPath);
  }
  parsed.entries = std::move(merged);
  return parsed;
}

std::string entries_json(const std::vector<GitStatusEntry>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (i > 0) out += ',';
    out += "{\"path\":";
    util::json_append_string(out, e.path);
    out += ",\"oldPath\":";
    if (e.oldPath) {
      util::json_append_string(out, *e.oldPath);
    } else {
      out += "null";
    }
    out += ",\"index\":\"";
    out += code_word(e.index);
    out += "\",\"worktree\":\"";
    out += code_word(e.worktree);
    out += "\"}";
  }
  out += ']';
  return out;
}

std::string status_revision(const std::vector<GitStatusEntry>& entries, bool complete) {
  diff_sync::Sha256 hasher;
  hasher.update(entries_json(entries));
  // Sets a cut listing apart from a whole one that holds the same entries.
  const char flag = complete ? '\x01' : '\x00';
  hasher.update(std::string_view(&flag, 1));
  return hasher.hex();
}

}  // namespace rovedizi::git_status

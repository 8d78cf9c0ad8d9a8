/*
 * Captures what a checkout changed: the file list, the patch, the counts, the git status and a
 * checksum over the result. capture_diff compares the working tree with a base, using a private
 * index copy for its diff runs, and then appends the untracked files. assemble_tree_diff does the
 * matching work for two fixed revisions from outputs the caller has collected. In both,
 * name-status creates the file list before numstat fills in its counts, and the checksum comes
 * after every change to files, patch and truncated flag, because it covers all three.
 */
#include "engine/checkouts/diffs/capture.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <charconv>
#include <system_error>

#include "engine/checkouts/diffs/sha256.h"
#include "engine/checkouts/diffs/untracked.h"
#include "engine/checkouts/repos/checkout.h"
#include "util/blocking.h"
#include "util/json_write.h"
#include "util/utf8.h"

namespace rovedizi::diff_sync {

namespace fs = std::filesystem;

namespace {

std::uint32_t read_count(std::string_view text) {
  std::uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole field must be a number that fits 32 bits. The "-" git prints for a binary file gives
  // 0, as does "12x" or an overflowing count.
  if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
  return value;
}

}  // namespace

bool copy_index_file(const fs::path& source, const fs::path& target) {
  struct stat st {};
  // No index, as in a new repository, counts as success and leaves the target absent, which git
  // reads as an empty index.
  if (::stat(source.c_str(), &st) != 0) return true;
  std::error_code ec;
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  // The copy keeps the index's own times: git tells racily clean entries (a file changed in
  // the same timestamp tick as the index was written) by comparing them with the index's
  // modification time, and a fresh copy's later time would make such an edit look clean.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  return ::utimensat(AT_FDCWD, target.c_str(), times, 0) == 0;
}

namespace {

// A private copy of the checkout's index in a fresh temporary folder, removed when dropped.
// Diff runs refresh this copy instead of the repository's own index.
struct IndexCopy {
  // An empty `dir` means this object owns no folder.
  fs::path dir;
  fs::path index;
  IndexCopy() = default;
  // std::exchange leaves the source's `dir` empty for certain, which a plain move does not
  // promise. If it kept its value, the moved-from object's destructor would delete the folder the
  // new owner still uses. Declaring the move constructor also rules out copies.
  IndexCopy(IndexCopy&& other) noexcept
      : dir(std::exchange(other.dir, {})), index(std::move(other.index)) {}
  IndexCopy& operator=(IndexCopy&&) = delete;
  ~IndexCopy() {
    if (dir.empty()) return;
    std::error_code ec;
    // The error_code form reports a failed removal in `ec` and does not throw out of the
    // destructor.
    fs::remove_all(dir, ec);
  }
};

// Copies `source` (when it exists) into a new temporary folder; none when the folder cannot be
// made or the copy fails.
std::optional<IndexCopy> copy_index(const fs::path& source) {
  std::error_code ec;
  std::string pattern = (fs::temp_directory_path(ec) / "rovedizi-diff-index-XXXXXX").string();
  if (ec) return std::nullopt;
  // mkdtemp replaces the X characters in place, so it needs the writable buffer of `pattern`,
  // which afterwards holds the real folder name.
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  IndexCopy copy;
  // Set before the copy is tried, so that a failure below still removes the new folder when `copy`
  // goes out of scope.
  copy.dir = pattern;
  copy.index = copy.dir / "index";
  if (!copy_index_file(source, copy.index)) return std::nullopt;
  return copy;
}

boost::asio::awaitable<std::string> head_text(fs::path checkout) {
  auto running = run_git(checkout, {"rev-parse", "--verify", "HEAD"}, kLineCap);
  auto head = co_await std::move(running);
  // The empty string stands for "no commit yet": capture_diff then diffs against the empty tree
  // and leaves headSha unset.
  if (!head) co_return std::string();
  co_return repos::lossy_trimmed(head->stdout_bytes);
}

boost::asio::awaitable<std::string> branch_of(fs::path checkout) {
  auto looking = repos::current_branch(checkout);
  auto branch = co_await std::move(looking);
  if (!branch) co_return std::string("HEAD");
  co_return *branch;
}

// Step 11 of the capture: a status path that is not valid UTF-8 marks the capture truncated.
bool status_paths_valid(std::string_view output) {
  const auto pieces = nul_fields(output);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    auto piece = pieces[i];
    // A record is two status letters, a space and the path, as in " M a.txt", so the path starts
    // at byte 3. Pieces of another shape are skipped.
    if (piece.size() < 3 || piece[2] != ' ') continue;
    if (!util::is_valid_utf8(piece.substr(3))) return false;
    // A rename or copy is followed by a second field with the bare old path. It must be consumed
    // here, because an old path such as "my notes" has a space at byte 2 and would be taken for a
    // record itself.
    if ((piece[0] == 'R' || piece[0] == 'C') && i + 1 < pieces.size()) {
      if (!util::is_valid_utf8(pieces[i + 1])) return false;
      ++i;
    }
  }
  return true;
}

std::vector<std::string> diff_args(std::initializer_list<const char*> head, const std::string& a,
                                   const std::optional<std::string>& b) {
  std::vector<std::string> args(head.begin(), head.end());
  args.emplace_back("--end-of-options");
  args.push_back(a);
  // Without a second revision git diff compares the working tree with `a`.
  if (b) args.push_back(*b);
  args.emplace_back("--");
  return args;
}

}  // namespace

// The views point into `bytes` and are valid as long as it is. "a\0b\0" gives "a" and "b", since a
// closing NUL adds no empty piece; "a\0\0b" also gives the empty middle piece when keep_empty is
// set. A last piece without a NUL is kept.
std::vector<std::string_view> nul_fields(std::string_view bytes, bool keep_empty) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    auto end = bytes.find('\0', pos);
    if (end == std::string_view::npos) end = bytes.size();
    if (keep_empty || end > pos) pieces.push_back(bytes.substr(pos, end - pos));
    pos = end + 1;
  }
  return pieces;
}

std::vector<std::string> split_nul(std::string_view bytes, bool keep_empty) {
  std::vector<std::string> pieces;
  for (std::string_view piece : nul_fields(bytes, keep_empty)) {
    pieces.push_back(util::utf8_lossy(piece));
  }
  return pieces;
}

std::vector<DiffFile> parse_name_status(std::string_view bytes) {
  auto pieces = split_nul(bytes, false);
  std::vector<DiffFile> files;
  std::size_t i = 0;
  while (i < pieces.size()) {
    // The first letter decides and the similarity score after it is dropped: the fields "M",
    // "a.c", "R100", "old.c", "new.c" give a.c as modified and new.c with old.c as its oldPath.
    const char letter = pieces[i].empty() ? 'M' : pieces[i][0];
    // A status with no path after it, as at the end of output cut by the cap, is dropped.
    if (i + 1 >= pieces.size()) break;
    DiffFile file;
    file.status = rpc_types::diff_file_status(letter);
    const bool moved = letter == 'C' || letter == 'R';
    // When the output ends after the old path, the entry takes the other branch and carries that
    // path alone.
    if (moved && i + 2 < pieces.size()) {
      file.oldPath = pieces[i + 1];
      file.path = pieces[i + 2];
      i += 3;
    } else {
      file.path = pieces[i + 1];
      i += 2;
    }
    files.push_back(std::move(file));
  }
  return files;
}

void merge_numstat(std::vector<DiffFile>& files, std::string_view bytes) {
  auto pieces = split_nul(bytes, true);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto& piece = pieces[i];
    if (piece.empty()) continue;
    auto tab1 = piece.find('\t');
    if (tab1 == std::string::npos) continue;
    auto tab2 = piece.find('\t', tab1 + 1);
    if (tab2 == std::string::npos) continue;
    std::string_view added(piece.data(), tab1);
    std::string_view deleted(piece.data() + tab1 + 1, tab2 - tab1 - 1);
    std::string path = piece.substr(tab2 + 1);
    // For a rename the row ends after the second tab and two fields follow: "3\t1\t", "old.c",
    // "new.c". The new path is the one that matches DiffFile::path. Skipping both names keeps them
    // from being read as rows, and if they are missing the empty path matches no file.
    if (path.empty()) {
      path = i + 2 < pieces.size() ? pieces[i + 2] : std::string();
      i += 2;
    }
    // Rows for paths that name-status did not list are ignored, so parse_name_status has to run
    // first.
    for (auto& file : files) {
      if (file.path != path) continue;
      file.additions = read_count(added);
      file.deletions = read_count(deleted);
      // git prints "-" for both counts of a binary file; read_count has turned them into 0.
      file.binary = added == "-" || deleted == "-";
      break;
    }
  }
}

// The text goes into diff_checksum, so key order, the missing spaces and leaving out an absent
// oldPath are all part of the checksum. Changing any of them changes the checksum of an unchanged
// diff.
std::string write_files_json(const std::vector<DiffFile>& files) {
  std::string out;
  out.reserve(128);
  out += '[';
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    if (i > 0) out += ',';
    out += "{\"path\":";
    util::json_append_string(out, f.path);
    if (f.oldPath) {
      out += ",\"oldPath\":";
      util::json_append_string(out, *f.oldPath);
    }
    out += ",\"status\":\"";
    out += rpc_types::word_of(f.status);
    out += "\",\"additions\":" + std::to_string(f.additions);
    out += ",\"deletions\":" + std::to_string(f.deletions);
    out += f.binary ? ",\"binary\":true}" : ",\"binary\":false}";
  }
  out += ']';
  return out;
}

std::string diff_checksum(std::string_view branch, std::string_view head, std::string_view patch,
                          std::string_view files_json, bool truncated) {
  const char nul = '\0';
  Sha256 hasher;
  hasher.update(branch);
  // The NUL keeps neighbouring parts apart: branch "ab" with head "c" must not hash like branch
  // "a" with head "bc". The flag at the end needs none, because the JSON before it closes with
  // "]".
  hasher.update(std::string_view(&nul, 1));
  hasher.update(head);
  hasher.update(std::string_view(&nul, 1));
  hasher.update(patch);
  hasher.update(std::string_view(&nul, 1));
  hasher.update(files_json);
  hasher.update(truncated ? "1" : "0");
  return hasher.hex();
}

void cut_patch(std::string& patch, std::string_view marker) {
  auto last = patch.rfind('\n');
  // Drops the last newline and what follows it, so "a\nb\npar" becomes "a\nb" plus the marker. A
  // patch without a newline is reduced to the marker.
  patch.resize(last == std::string::npos ? 0 : last);
  patch += marker;
}

void sum_counts(DiffCapture& capture) {
  // The totals start from zero, so calling this again after the file list has grown does not count
  // files twice.
  capture.additions = 0;
  capture.deletions = 0;
  for (const auto& f : capture.files) {
    capture.additions += f.additions;
    capture.deletions += f.deletions;
  }
}

DiffCapture assemble_tree_diff(std::string branch, std::string head, const GitOutput& name_status,
                               const GitOutput& numstat, const GitOutput& patch,
                               std::string_view marker) {
  DiffCapture capture;
  capture.branch = std::move(branch);
  capture.files = parse_name_status(name_status.stdout_bytes);
  merge_numstat(capture.files, numstat.stdout_bytes);
  capture.patch = util::utf8_lossy(patch.stdout_bytes);
  if (patch.truncated) {
    // The cap can fall in the middle of a line or of a character; cutting back to the last newline
    // removes that broken end.
    cut_patch(capture.patch, marker);
    capture.truncated = true;
  } else {
    capture.truncated = name_status.truncated || numstat.truncated;
  }
  sum_counts(capture);
  // The checksum reads `head`, so it must be computed before the move below empties it.
  capture.checksum = diff_checksum(capture.branch, head, capture.patch,
                                   write_files_json(capture.files), capture.truncated);
  if (!head.empty()) capture.headSha = std::move(head);
  return capture;
}

boost::asio::awaitable<Captured> capture_diff(fs::path checkout, std::optional<std::string> base) {
  std::string head = co_await head_text(checkout);
  // Without a base the comparison is with HEAD, or with the empty tree before the first commit.
  // With a base, headSha and the checksum still carry HEAD and not the base.
  std::string from = base ? *base : (head.empty() ? std::string(kEmptyTree) : head);
  std::string branch = co_await branch_of(checkout);

  // The diff runs read a private copy of the index, so the repository's index is never
  // rewritten (nor locked) by a capture.
  auto locating =
      run_git(checkout, {"rev-parse", "--path-format=absolute", "--git-path", "index"}, 16384);
  auto located = co_await std::move(locating);
  if (!located) co_return std::unexpected(located.error());
  // The path is asked for in absolute form, as a relative one would be resolved against this
  // process's working directory. Asking git also gives the right file in a linked worktree, which
  // has its own index.
  fs::path source = repos::lossy_trimmed(located->stdout_bytes);
  auto copying = [source] { return copy_index(source); };
  // The file copy blocks and so goes through run_blocking. `copy` has to live until the last diff
  // run is done, since its destructor deletes the folder that index_file points into.
  std::optional<IndexCopy> copy = co_await util::run_blocking(copying);
  if (!copy) co_return std::unexpected(DiffError::of(DiffError::Kind::IndexCopyFailed));
  std::optional<fs::path> index_file = copy->index;

  // With one revision git compares the working tree and covers tracked files only, so the
  // untracked ones have to come from the status output.
  auto ns_args = diff_args({"diff", "--name-status", "-z", "--find-renames"}, from, std::nullopt);
  auto running_ns = run_git(checkout, std::move(ns_args), kListingCap, std::nullopt, index_file);
  auto name_status = co_await std::move(running_ns);
  if (!name_status) co_return std::unexpected(name_status.error());
  auto num_args = diff_args({"diff", "--numstat", "-z", "--find-renames"}, from, std::nullopt);
  auto running_num = run_git(checkout, std::move(num_args), kListingCap, std::nullopt, index_file);
  auto numstat = co_await std::move(running_num);
  if (!numstat) co_return std::unexpected(numstat.error());
  auto patch_args = diff_args(
      {"diff", "--no-ext-diff", "--no-color", "--find-renames", "--unified=3"}, from, std::nullopt);
  auto running_patch =
      run_git(checkout, std::move(patch_args), kPatchCap, std::nullopt, index_file);
  auto patch = co_await std::move(running_patch);
  if (!patch) co_return std::unexpected(patch.error());
  auto running_status = run_git(checkout, git_status::status_args(), kListingCap);
  auto status = co_await std::move(running_status);
  if (!status) co_return std::unexpected(status.error());

  DiffCapture capture;
  capture.branch = std::move(branch);
  capture.files = parse_name_status(name_status->stdout_bytes);
  merge_numstat(capture.files, numstat->stdout_bytes);
  capture.patch = util::utf8_lossy(patch->stdout_bytes);
  // One output cut short is enough to mark the whole capture as incomplete.
  capture.truncated =
      name_status->truncated || numstat->truncated || patch->truncated || status->truncated;
  if (!status_paths_valid(status->stdout_bytes)) capture.truncated = true;
  // Has to come before the untracked files are added: the cut looks for the last newline in the
  // text, and later it would find one in their patches.
  if (patch->truncated) cut_patch(capture.patch, kTruncatedMarker);

  struct Untracked {
    std::vector<DiffFile> files;
    std::string patch;
    bool truncated;
  };
  auto adding = [checkout, output = status->stdout_bytes, files = std::move(capture.files),
                 text = std::move(capture.patch), truncated = capture.truncated]() mutable {
    // Works on the lambda's own files and patch, moved in and handed back through the result, so
    // `capture` holds neither until the co_await returns. `output` is a copy, because the status
    // is still parsed and stored further down.
    add_untracked_files(checkout, output, files, text, truncated);
    return Untracked{std::move(files), std::move(text), truncated};
  };
  auto untracked = co_await util::run_blocking(std::move(adding));
  capture.files = std::move(untracked.files);
  capture.patch = std::move(untracked.patch);
  capture.truncated = untracked.truncated;

  // Comes after the untracked files are added, so that the totals and the checksum include them.
  sum_counts(capture);
  capture.checksum = diff_checksum(capture.branch, head, capture.patch,
                                   write_files_json(capture.files), capture.truncated);
  // Parsed before stdout_bytes is moved into status_output below.
  auto parsed = git_status::parse_porcelain(*status);
  capture.gitStatus = std::move(parsed.entries);
  capture.statusComplete = parsed.complete;
  if (!head.empty()) capture.headSha = std::move(head);
  capture.status_output = std::move(status->stdout_bytes);
  capture.status_truncated = status->truncated;
  co_return capture;
}

}  // namespace rovedizi::diff_sync

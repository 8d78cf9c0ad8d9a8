#include "engine/checkouts/diffs/discard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <map>
#include <set>

#include "engine/checkouts/diffs/capture.h"
#include "engine/checkouts/diffs/git_runner.h"
#include "engine/checkouts/diffs/git_status.h"
#include "engine/checkouts/diffs/sha256.h"
#include "process/unique_fd.h"
#include "util/blocking.h"
#include "util/utf8.h"

namespace rovedizi::diff_sync {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunkBytes = 16384;

struct WorkingLists {
  std::vector<std::string> tracked;
  std::vector<std::string> untracked;
};

void sort_unique(std::vector<std::string>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

WorkingLists working_lists(std::string_view output) {
  const auto pieces = nul_fields(output);
  WorkingLists lists;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    auto piece = pieces[i];
    if (piece.size() < 4 || piece[2] != ' ') continue;
    std::string path(piece.substr(3));
    auto letters = piece.substr(0, 2);
    if (letters == "!!") continue;
    if (letters == "??") {
      lists.untracked.push_back(std::move(path));
      continue;
    }
    lists.tracked.push_back(std::move(path));
    const bool moved = letters.find_first_of("RC") != std::string_view::npos;
    if (moved && i + 1 < pieces.size()) lists.tracked.emplace_back(pieces[++i]);
  }
  sort_unique(lists.tracked);
  sort_unique(lists.untracked);
  return lists;
}

bool lstat_directory(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True when every folder from the checkout down to `relative` is a folder itself by lstat, so
// that nothing done to it reaches through a link to another place.
bool real_folders(const fs::path& checkout, const fs::path& relative) {
  fs::path at = checkout;
  for (const auto& part : relative) {
    at /= part;
    if (!lstat_directory(at)) return false;
  }
  return true;
}

void remove_emptied_dirs(const fs::path& checkout, const std::vector<std::string>& untracked) {
  for (const auto& path : untracked) {
    const fs::path relative = fs::path(path).parent_path();
    if (relative.empty() || !real_folders(checkout, relative)) continue;
    fs::path dir = (checkout / path).parent_path();
    while (dir != checkout && dir.native().size() > checkout.native().size()) {
      std::error_code ec;
      if (!fs::is_empty(dir, ec) || ec) break;
      if (!fs::remove(dir, ec) || ec) break;
      dir = dir.parent_path();
    }
  }
}

// What a path holds, to tell whether it changed: a link's target, a file's content digest, or
// that nothing (or something unreadable) is there.
using Contents = std::map<std::string, std::string>;

std::string contents_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(path, ec);
    return ec ? "unreadable" : "link " + target.string();
  }
  if (!S_ISREG(st.st_mode)) return "other";
  // Hashed a block at a time: a large binary file is never held whole. The file opened must be
  // the regular file that lstat saw (no link in its place, no pipe to block on).
  const process::UniqueFd file(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file.valid()) return "unreadable";
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino ||
      opened.st_dev != st.st_dev)
    return "unreadable";
  Sha256 hasher;
  std::vector<char> block(1 << 16);
  for (;;) {
    const ssize_t n = ::read(file.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "unreadable";
    if (n == 0) break;
    hasher.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
  }
  return "file " + std::to_string(opened.st_mode & 0111) + " " + hasher.hex();
}

Contents contents_of_all(const fs::path& checkout, const std::vector<std::string>& paths) {
  Contents out;
  for (const auto& path : paths) out[path] = contents_of(checkout / path);
  return out;
}

// The paths of a porcelain status listing (both names of a move), whatever their state.
std::vector<std::string> status_paths(std::string_view output) {
  auto lists = working_lists(output);
  std::vector<std::string> all = std::move(lists.tracked);
  all.insert(all.end(), lists.untracked.begin(), lists.untracked.end());
  return all;
}

// Runs `args` over the paths of `paths` that still hold what the confirmed diff was made from
// (`confirmed`), each chunk checked just before git acts on it; the others are added to `kept`.
boost::asio::awaitable<std::expected<void, DiffError>> run_git_guarded(
    fs::path checkout, std::vector<std::string> args, std::vector<std::string> paths,
    Contents confirmed, std::set<std::string>& kept) {
  for (auto& chunk : chunk_paths(paths)) {
    auto checking = [checkout, chunk, confirmed] {
      std::vector<std::string> same;
      std::vector<std::string> changed;
      for (const auto& path : chunk) {
        const auto found = confirmed.find(path);
        if (found != confirmed.end() && contents_of(checkout / path) == found->second) {
          same.push_back(path);
        } else {
          changed.push_back(path);
        }
      }
      return std::make_pair(std::move(same), std::move(changed));
    };
    auto [same, changed] = co_await util::run_blocking(checking);
    kept.insert(changed.begin(), changed.end());
    if (same.empty()) continue;
    auto running = run_git_chunked(checkout, args, std::move(same));
    auto ran = co_await std::move(running);
    if (!ran) co_return ran;
  }
  co_return std::expected<void, DiffError>{};
}

}  // namespace

std::vector<std::vector<std::string>> chunk_paths(const std::vector<std::string>& paths) {
  std::vector<std::vector<std::string>> chunks;
  std::size_t total = 0;
  for (const auto& path : paths) {
    const std::size_t cost = path.size() + 1;
    if (!chunks.empty() && !chunks.back().empty() && total + cost > kChunkBytes) {
      chunks.emplace_back();
      total = 0;
    }
    if (chunks.empty()) chunks.emplace_back();
    chunks.back().push_back(path);
    total += cost;
  }
  return chunks;
}

bool any_directory(const fs::path& checkout, const std::vector<std::string>& paths) {
  return std::any_of(paths.begin(), paths.end(),
                     [&](const std::string& p) { return lstat_directory(checkout / p); });
}

boost::asio::awaitable<std::expected<void, DiffError>> run_git_chunked(
    fs::path checkout, std::vector<std::string> args, std::vector<std::string> paths) {
  for (auto& chunk : chunk_paths(paths)) {
    std::vector<std::string> full = {"-C", checkout.string(), "--literal-pathspecs"};
    full.insert(full.end(), args.begin(), args.end());
    full.emplace_back("--");
    for (auto& path : chunk) full.push_back(std::move(path));
    // A restore or clean once started runs to its end, also while the engine stops.
    repos::GitRunOptions options;
    options.ends_at_stop = false;
    auto running = repos::run_git_exit(std::move(full), std::nullopt, std::move(options));
    auto ran = co_await std::move(running);
    if (!ran) co_return std::unexpected(DiffError::os(DiffError::Kind::GitNotStarted, ran.error()));
    if (!ran->success())
      co_return std::unexpected(DiffError::git_failed(*ran, DiffError::Kind::GitDiscardExited));
  }
  co_return std::expected<void, DiffError>{};
}

boost::asio::awaitable<Captured> discard_changes(fs::path checkout, std::string expected_checksum,
                                                 std::function<void()> after_confirm) {
  // What the changed paths hold before and after the capture that is checked against the
  // confirmation: a path that holds the same both times held it when the capture read it, so
  // that is the content the user confirmed; a path that changed in between is left alone.
  auto listing = run_git(checkout, git_status::status_args(), 64u << 20);
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(listed.error());
  auto before_job = [checkout, paths = status_paths(listed->stdout_bytes)] {
    return contents_of_all(checkout, paths);
  };
  Contents before = co_await util::run_blocking(before_job);
  auto capturing = capture_diff(checkout);
  auto captured = co_await std::move(capturing);
  if (!captured) co_return std::unexpected(captured.error());
  if (!captured->headSha) co_return std::unexpected(DiffError::of(DiffError::Kind::NoFirstCommit));
  if (captured->truncated)
    co_return std::unexpected(DiffError::of(DiffError::Kind::PartialSnapshot));
  if (captured->checksum != expected_checksum)
    co_return std::unexpected(DiffError::of(DiffError::Kind::TreeChanged));
  if (after_confirm) after_confirm();
  if (captured->status_truncated)
    co_return std::unexpected(DiffError::of(DiffError::Kind::StatusTruncated));
  // The lists come from the confirmed capture's own status listing: a path that appeared since
  // is not in the confirmed diff and is left alone.
  auto lists = working_lists(captured->status_output);
  auto checking = [checkout, lists]() -> std::optional<DiffError> {
    for (const auto& path : lists.untracked) {
      if (lstat_directory(checkout / path)) return DiffError::of(DiffError::Kind::NestedRepository);
    }
    if (any_directory(checkout, lists.tracked))
      return DiffError::of(DiffError::Kind::DirectoryChange);
    return std::nullopt;
  };
  auto refused = co_await util::run_blocking(checking);
  if (refused) co_return std::unexpected(*refused);
  auto after_job = [checkout, paths = status_paths(captured->status_output)] {
    return contents_of_all(checkout, paths);
  };
  Contents confirmed = co_await util::run_blocking(after_job);
  std::erase_if(confirmed, [&before](const auto& entry) {
    const auto found = before.find(entry.first);
    return found == before.end() || found->second != entry.second;
  });

  std::set<std::string> kept;
  std::vector<std::string> restore = {"restore", "--source=" + *captured->headSha, "--staged",
                                      "--worktree"};
  auto restoring = run_git_guarded(checkout, std::move(restore), lists.tracked, confirmed, kept);
  auto restored = co_await std::move(restoring);
  if (!restored) co_return std::unexpected(restored.error());
  std::vector<std::string> clean = {"clean", "-fd"};
  auto cleaning = run_git_guarded(checkout, std::move(clean), lists.untracked, confirmed, kept);
  auto cleaned = co_await std::move(cleaning);
  if (!cleaned) co_return std::unexpected(cleaned.error());
  auto tidying = [checkout, untracked = lists.untracked] {
    remove_emptied_dirs(checkout, untracked);
  };
  co_await util::run_blocking(tidying);

  auto verifying = capture_diff(checkout);
  auto after = co_await std::move(verifying);
  if (!after) co_return std::unexpected(after.error());
  if (!kept.empty() || !after->files.empty() || !util::is_blank(after->patch))
    co_return std::unexpected(DiffError::of(DiffError::Kind::NotAllDiscarded));
  co_return std::move(*after);
}

}  // namespace rovedizi::diff_sync

#include "engine/checkouts/workspace/save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "engine/checkouts/workspace/paths.h"
#include "engine/checkouts/workspace/reads.h"
#include "util/utf8.h"

namespace rovedizi::workspace {

namespace fs = std::filesystem;
using rpc_types::WriteConflict;
using rpc_types::WriteConflictReason;
using rpc_types::WriteWritten;

namespace {

using Case = WorkspacePathError::Case;

WorkspacePathError system_error(int err) {
  return WorkspacePathError::os(std::error_code(err, std::generic_category()));
}

// A failed preparation as a conflict, when it is one: the file is gone, replaced by a link, grown
// past the limit or no longer a regular file.
std::optional<WriteConflict> conflict_of(const WorkspacePathError& error) {
  WriteConflict conflict;
  switch (error.what) {
    case Case::FileNotFound:
      conflict.reason = WriteConflictReason::deleted;
      return conflict;
    case Case::Symlink:
    case Case::TraversesSymlink:
      conflict.reason = WriteConflictReason::replaced;
      return conflict;
    case Case::TooLarge:
      conflict.reason = WriteConflictReason::changed;
      return conflict;
    case Case::NotRegularFile:
    case Case::ParentNotDirectory:
      conflict.reason = WriteConflictReason::notRegularFile;
      return conflict;
    default:
      return std::nullopt;
  }
}

bool full_sync(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// The sibling, an entry of the target's folder (`folder`, a handle that outlives it), removed on
// every way out unless it was renamed over the target.
struct Sibling {
  int folder = -1;
  std::string name;
  int fd = -1;
  bool published = false;
  ~Sibling() {
    if (fd >= 0) ::close(fd);
    if (!published && !name.empty()) ::unlinkat(folder, name.c_str(), 0);
  }
};

WriteConflict changed(const std::string& hash, const FileState& state) {
  WriteConflict conflict;
  conflict.reason = WriteConflictReason::changed;
  conflict.currentContentHash = hash;
  if (auto t = to_time(state.modified)) conflict.currentModifiedAt = *t;
  return conflict;
}

}  // namespace

PathResult<std::pair<FileState, std::string>> prepare_write(const fs::path& root,
                                                            std::string_view path) {
  auto state = open_file_checked(root, path);
  if (!state) return std::unexpected(state.error());
  if (state->size > kEditableLimit) return path_failure(Case::TooLarge);
  auto bytes = read_whole_file(root / fs::path(path));
  if (!bytes) return std::unexpected(WorkspacePathError::os(bytes.error()));
  auto again = open_file_checked(root, path);
  if (!again) return std::unexpected(again.error());
  if (!same_file_state(*state, *again) || bytes->size() != again->size)
    return path_failure(Case::ChangedWhilePreparing);
  return std::pair{*again, std::move(*bytes)};
}

PathResult<void> check_writable_text(std::string_view bytes) {
  if (bytes.find('\0') != std::string_view::npos) return path_failure(Case::BinaryNotWritable);
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (!util::is_valid_utf8(bytes)) return path_failure(Case::EncodingNotWritable);
  if (detect_line_ending(bytes) == rpc_types::LineEnding::mixed)
    return path_failure(Case::MixedLineEndings);
  return {};
}

namespace {

// The target as a save finds it: its state and its content's hash, when it is writable text.
struct FoundTarget {
  FileState state;
  std::string hash;
};

using SaveAnswer = PathResult<rpc_types::WriteWorkspaceFileResult>;

// What a save finds at the target each time it looks: the file, or the save's answer when it
// cannot go on: the conflict the file's state makes (gone, replaced, grown past the limit, no
// longer a regular file) or the path's error.
std::expected<FoundTarget, SaveAnswer> look_at_target(const fs::path& root, std::string_view path) {
  auto prepared = prepare_write(root, path);
  if (!prepared) {
    if (auto conflict = conflict_of(prepared.error()))
      return std::unexpected(SaveAnswer(*conflict));
    return std::unexpected(SaveAnswer(std::unexpected(std::move(prepared.error()))));
  }
  if (auto writable = check_writable_text(prepared->second); !writable)
    return std::unexpected(SaveAnswer(std::unexpected(std::move(writable.error()))));
  return FoundTarget{prepared->first, content_hash(prepared->second)};
}

}  // namespace

PathResult<rpc_types::WriteWorkspaceFileResult> write_file_atomically(
    const fs::path& root, const std::string& path, const std::string& expected_hash,
    std::string_view bytes, const std::atomic<bool>& cancel) {
  const fs::path full = root / fs::path(path);
  auto first = look_at_target(root, path);
  if (!first) return std::move(first.error());
  if (first->hash != expected_hash) return changed(first->hash, first->state);
  if (cancel.load(std::memory_order_acquire)) return path_failure(Case::WriteCancelled);
  fs::path parent = full.parent_path();
  if (parent.empty()) return path_failure(Case::NoParentFolder);

  // Claimed before it exists, so a save beside it never takes it for one cut short.
  SaveSiblingClaim claim(parent, true);
  remove_abandoned_save_siblings(parent);
  // The sibling is made, renamed and flushed through a handle of the file's folder opened
  // without following a link, so a folder on the way swapped for a link after the checks
  // cannot take the new content out of the checkout.
  auto folder = open_parent_nofollow(root, path);
  if (!folder) return std::unexpected(WorkspacePathError::os(folder.error()));
  const std::string canonical = canonical_spelling(path);
  const std::string target_name = canonical.substr(canonical.rfind('/') + 1);
  Sibling sibling;
  sibling.folder = folder->get();
  const std::string sibling_name = claim.path().filename().string();
  sibling.fd = ::openat(folder->get(), sibling_name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (sibling.fd < 0) return std::unexpected(system_error(errno));
  sibling.name = sibling_name;
  if (::fchmod(sibling.fd, first->state.mode & 07777) != 0)
    return std::unexpected(system_error(errno));
  for (std::size_t written = 0; written < bytes.size();) {
    ssize_t n = ::write(sibling.fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno));
    }
    written += static_cast<std::size_t>(n);
  }
  if (!full_sync(sibling.fd)) return std::unexpected(system_error(errno));
  if (cancel.load(std::memory_order_acquire)) return path_failure(Case::WriteCancelled);

  auto second = look_at_target(root, path);
  if (!second) return std::move(second.error());
  if (second->hash != expected_hash || !same_file_state(first->state, second->state))
    return changed(second->hash, second->state);

  // The folder the handle holds must still be the one the checks walked to.
  struct stat walked {
  }, held{};
  if (::fstatat(AT_FDCWD, parent.c_str(), &walked, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fstat(folder->get(), &held) != 0 || walked.st_dev != held.st_dev ||
      walked.st_ino != held.st_ino) {
    WriteConflict replaced;
    replaced.reason = WriteConflictReason::replaced;
    return replaced;
  }
  if (::renameat(folder->get(), sibling_name.c_str(), folder->get(), target_name.c_str()) != 0)
    return std::unexpected(system_error(errno));
  sibling.published = true;
  (void)full_sync(folder->get());

  auto state = open_file_checked(root, path);
  if (!state) return std::unexpected(state.error());
  auto published = read_whole_file(full);
  if (!published) return std::unexpected(WorkspacePathError::os(published.error()));
  std::string new_hash = content_hash(*published);
  if (new_hash != content_hash(bytes)) return path_failure(Case::VerificationFailed);
  WriteWritten written;
  written.file.path = path;
  written.file.contentHash = new_hash;
  written.file.size = state->size;
  if (auto t = to_time(state->modified)) written.file.modifiedAt = *t;
  return written;
}

}  // namespace rovedizi::workspace

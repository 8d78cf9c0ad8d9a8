/*
 * Moves and deletes workspace entries on behalf of a client that names the revision it last saw.
 * move_entry and delete_entry share one course: check the operation id, compare the entry with the
 * expected kind and revision, look at the cancel flag one last time, then act through folder
 * descriptors so that a swapped link cannot redirect the change. Errors from path checks and
 * system calls become a MutationRefusal, which new_refusal turns into the client's answer.
 * Removing a tree and renaming by way of a temporary name can stop halfway, and both report that
 * as a partial failure.
 */
#include "engine/checkouts/workspace/mutations.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <spdlog/spdlog.h>

#include "util/atomic_file.h"
#include "util/lower_case.h"
#include "util/utf8.h"

namespace rovedizi::workspace {

namespace fs = std::filesystem;
using rpc_types::EntryKind;
using rpc_types::MutationApplied;
using rpc_types::MutationRejected;

namespace {

// In the generic category the codes compare directly with std::errc, as rename_via_temp does for
// file_exists.
std::error_code errno_code(int err) {
  return std::error_code(err, std::generic_category());
}

// For "a/b/c.txt" this gives "a/b", and last_of gives "c.txt". A top-level name has an empty
// parent, which stands for the root.
std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string last_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The names of the entries of the open folder `folder`, read through a descriptor of its own.
std::expected<std::vector<std::string>, std::error_code> list_names(int folder) {
  // The directory stream takes over the descriptor it is given and closes it at the end, so it
  // gets a duplicate and the caller's stays open. The two share one read position, so the folder
  // must be freshly opened, as open_level does.
  int listing_fd = ::dup(folder);
  if (listing_fd < 0) return std::unexpected(errno_code(errno));
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    ::close(listing_fd);
    return std::unexpected(errno_code(error));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only an errno cleared before each call
  // tells the two apart.
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view child = entry->d_name;
    if (child != "." && child != "..") names.emplace_back(child);
    errno = 0;
  }
  // Taken before closedir, which may change errno.
  const int read_error = errno;
  ::closedir(listing);
  if (read_error != 0) return std::unexpected(errno_code(read_error));
  return names;
}

// One folder of a removal in progress: its name in the folder above, its identity (to know the
// folder above again on the way back up), its entries and how many were taken.
struct OpenLevel {
  std::string name;
  dev_t device = 0;
  ino_t inode = 0;
  std::vector<std::string> names;
  // Index of the next name to take. When it reaches the number of names, the folder's listed
  // entries are gone and the folder itself can go.
  std::size_t next = 0;
};

// Opens the folder `name` of `parent` (never through a link) and lists it.
std::expected<std::pair<process::UniqueFd, OpenLevel>, std::error_code> open_level(
    int parent, const std::string& name) {
  // A link put in the folder's place since it was examined makes this open fail.
  process::UniqueFd folder(
      ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) return std::unexpected(errno_code(errno));
  struct stat st {};
  // The identity comes from the open descriptor, so it belongs to the folder that was entered
  // whatever its name leads to by now.
  if (::fstat(folder.get(), &st) != 0) return std::unexpected(errno_code(errno));
  // The names are read in full before anything is removed, so the removal does not disturb the
  // reading.
  auto names = list_names(folder.get());
  if (!names) return std::unexpected(names.error());
  return std::pair{std::move(folder), OpenLevel{name, st.st_dev, st.st_ino, std::move(*names)}};
}

// The folder above `here`, which must still be the one `level` names.
std::expected<process::UniqueFd, std::error_code> open_above(int here, const OpenLevel& level) {
  process::UniqueFd above(::openat(here, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!above.valid()) return std::unexpected(errno_code(errno));
  struct stat st {};
  if (::fstat(above.get(), &st) != 0) return std::unexpected(errno_code(errno));
  // If the folder being emptied was moved elsewhere, ".." leads to another parent. Stopping here
  // keeps the removal from going on in that folder.
  if (st.st_dev != level.device || st.st_ino != level.inode)
    return std::unexpected(errno_code(ENOENT));
  return above;
}

// Removes the entry `name` of the folder `parent` and, for a folder, everything below it, each
// level opened from the one above with O_NOFOLLOW: links are removed, never followed, and a
// folder swapped for a link meanwhile is not entered. Only the deepest folder is held open and
// the levels above are kept in a list, so a tree of any depth is removed without deepening the
// thread's stack or holding a handle per level; the way back up goes through "..", checked
// against the folder that was entered.
std::expected<void, std::error_code> remove_tree_at(int parent, const std::string& name) {
  struct stat st {};
  // Describes the entry itself, so a link to a folder takes the unlink branch and its target
  // stays.
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(errno_code(errno));
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent, name.c_str(), 0) != 0) return std::unexpected(errno_code(errno));
    return {};
  }
  auto top = open_level(parent, name);
  if (!top) return std::unexpected(top.error());
  process::UniqueFd here = std::move(top->first);
  std::vector<OpenLevel> levels;
  levels.push_back(std::move(top->second));
  // At the top of each round, `here` is the open folder that the last level describes. Going down
  // and coming up must change both together.
  while (!levels.empty()) {
    OpenLevel& level = levels.back();
    if (level.next == level.names.size()) {
      // Copied because pop_back destroys the level that owns the name.
      const std::string done = level.name;
      levels.pop_back();
      // The topmost folder is removed through the caller's descriptor, so no step through ".." is
      // needed for it.
      if (levels.empty()) {
        here.reset();
        if (::unlinkat(parent, done.c_str(), AT_REMOVEDIR) != 0)
          return std::unexpected(errno_code(errno));
        return {};
      }
      // For a/b, once b is empty, its ".." is opened and compared with the recorded identity of a,
      // and b is then removed from there.
      auto above = open_above(here.get(), levels.back());
      if (!above) return std::unexpected(above.error());
      here = std::move(*above);
      // Removes only an empty folder: one that gained an entry after it was listed fails here and
      // ends the removal.
      if (::unlinkat(here.get(), done.c_str(), AT_REMOVEDIR) != 0)
        return std::unexpected(errno_code(errno));
      continue;
    }
    // The name is copied and the index moved on first, because push_back below may reallocate the
    // list and leave `level` dangling.
    const std::string child = level.names[level.next++];
    // A child that vanished since the listing is an error too and ends the removal; what was
    // removed before it stays removed.
    if (::fstatat(here.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(errno_code(errno));
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(here.get(), child.c_str(), 0) != 0) return std::unexpected(errno_code(errno));
      continue;
    }
    auto below = open_level(here.get(), child);
    if (!below) return std::unexpected(below.error());
    here = std::move(below->first);
    levels.push_back(std::move(below->second));
  }
  return {};
}

// Flushes the entries of the folder that held or now holds `path`, so that an applied move or
// delete stays so after a power loss. The change is made either way: a failed flush is logged.
void flush_folder(int folder, std::string_view path) {
  if (auto synced = util::sync_folder(folder); !synced)
    spdlog::warn("workspace: could not flush the folder of {} to disk: {}", path,
                 synced.error().message());
}

// How a move or a delete answers a path error of each kind.
MutationRejectReason reject_reason(PathErrorKind kind) {
  switch (kind) {
    case PathErrorKind::InvalidPath:
      return MutationRejectReason::invalidPath;
    case PathErrorKind::Escaped:
      return MutationRejectReason::workspaceChanged;
    case PathErrorKind::NotFound:
      return MutationRejectReason::sourceMissing;
    case PathErrorKind::Unsupported:
      return MutationRejectReason::unsupported;
    case PathErrorKind::Io:
      break;
  }
  // An I/O error has no case of its own above and gets this general reason.
  return MutationRejectReason::invalidDestination;
}

// A special file counts as file here, so check_entry_unchanged rules those out before it compares
// kinds.
EntryKind kind_of(const FileState& state) {
  if (state.is_symlink()) return EntryKind::symlink;
  return state.is_directory() ? EntryKind::directory : EntryKind::file;
}

}  // namespace

// Gives the fixed reason for a case that carries no further data. Refusals that hold a path error,
// a system error or a stranded name are built elsewhere with those fields filled in.
MutationRefusal MutationRefusal::of(Case what) {
  auto reason = MutationRejectReason::invalidDestination;
  switch (what) {
    case Case::NotCanonical:
    case Case::InvalidOperation:
    case Case::DestinationSpelling:
      reason = MutationRejectReason::invalidPath;
      break;
    case Case::NotFileOrFolder:
      reason = MutationRejectReason::unsupported;
      break;
    case Case::EntryChanged:
      reason = MutationRejectReason::sourceChanged;
      break;
    case Case::MoveCancelled:
    case Case::DeleteCancelled:
      reason = MutationRejectReason::busy;
      break;
    case Case::RenameStranded:
    case Case::FolderPartlyDeleted:
      reason = MutationRejectReason::partialFailure;
      break;
    case Case::ChangedBeforeMove:
    case Case::ChangedBeforeDelete:
      reason = MutationRejectReason::workspaceChanged;
      break;
    // These keep the starting value, invalidDestination.
    case Case::PathRefused:
    case Case::SystemError:
    case Case::IntoItself:
    case Case::FolderNotConfirmed:
      break;
  }
  return {.what = what, .reason = reason};
}

MutationRejected new_refusal(std::string operation_id, const MutationRefusal& refusal) {
  MutationRejected rejected;
  rejected.operationId = std::move(operation_id);
  rejected.reason = refusal.reason;
  rejected.message = to_string(refusal);
  return rejected;
}

// Keeps the path error itself, because to_string takes the message from it.
MutationRefusal refusal_from_path_error(const WorkspacePathError& error) {
  return {.what = MutationRefusal::Case::PathRefused,
          .reason = reject_reason(error.kind()),
          .path_error = error};
}

// Switches on the bare number and ignores the category, so the code passed in must hold an errno
// value.
MutationRefusal refusal_from_io_error(const std::error_code& error) {
  MutationRejectReason reason = MutationRejectReason::invalidDestination;
  switch (error.value()) {
    case ENOENT:
      reason = MutationRejectReason::sourceMissing;
      break;
    case EPERM:
    case EACCES:
      reason = MutationRejectReason::permissionDenied;
      break;
    // The answer when a destination is taken, since the rename refuses to replace an entry.
    case EEXIST:
      reason = MutationRejectReason::destinationExists;
      break;
    // EXDEV is a move between file systems, which a rename cannot do; the entry is not copied
    // instead.
    case EXDEV:
    case ENOSYS:
    case EOPNOTSUPP:
      reason = MutationRejectReason::unsupported;
      break;
    default:
      break;
  }
  return {.what = MutationRefusal::Case::SystemError, .reason = reason, .error = error};
}

std::string to_string(const MutationRefusal& refusal) {
  using enum MutationRefusal::Case;
  switch (refusal.what) {
    case PathRefused:
      return refusal.path_error ? to_string(*refusal.path_error) : std::string();
    case SystemError:
      return refusal.error.message();
    case NotCanonical:
      return "Path must use canonical workspace-relative spelling";
    case NotFileOrFolder:
      return "Links and special files cannot be mutated";
    case EntryChanged:
      return "Entry changed; refresh before trying again";
    // Names the temporary path, because the entry now lies there under a name the user never
    // chose.
    case RenameStranded:
      return "Rename could not complete (" + refusal.error.message() +
             ") or restore its original name (" + refusal.restore_error.message() +
             "); recover the entry at " + refusal.temp;
    case InvalidOperation:
      return "Invalid operation identity";
    case DestinationSpelling:
      return "Invalid destination spelling";
    case IntoItself:
      return "Cannot move an entry into itself";
    case MoveCancelled:
      return "Move cancelled before execution";
    case DeleteCancelled:
      return "Delete cancelled before execution";
    case FolderNotConfirmed:
      return "Deleting a folder requires recursive confirmation";
    case FolderPartlyDeleted:
      return "Folder deletion did not complete; refresh to see remaining files: " +
             refusal.error.message();
    case ChangedBeforeMove:
      return "Workspace changed; refresh before moving";
    // Shares the text after the switch.
    case ChangedBeforeDelete:
      break;
  }
  return "Workspace changed; refresh before deleting";
}

// The common gate of move and delete. It goes from spelling to parent folder to the entry itself,
// so the first problem found decides the refusal, and it returns the state that the caller then
// acts on.
std::expected<CheckedEntry, MutationRefusal> check_entry_unchanged(
    const fs::path& root, const std::string& path, const std::string& expected_revision,
    EntryKind expected_kind) {
  auto valid = validate_relative_path(path, false);
  if (!valid) return std::unexpected(refusal_from_path_error(valid.error()));
  std::string canonical = canonical_spelling(path);
  // A different spelling is refused and not corrected, so the path used and reported is exactly
  // the one the client sent.
  if (canonical != path)
    return std::unexpected(MutationRefusal::of(MutationRefusal::Case::NotCanonical));
  auto parent = open_dir_checked(root, parent_of(canonical));
  if (!parent) return std::unexpected(refusal_from_path_error(parent.error()));
  // Reads the entry without following it, so a link shows up as a link and is refused just below.
  auto state = stat_no_follow(root / canonical);
  if (!state) return std::unexpected(refusal_from_io_error(state.error()));
  if (!state->is_regular() && !state->is_directory())
    return std::unexpected(MutationRefusal::of(MutationRefusal::Case::NotFileOrFolder));
  // A request without a revision is treated as changed: nothing can be moved or deleted without
  // proof of what the client saw.
  if (expected_revision.empty() || kind_of(*state) != expected_kind ||
      entry_revision(*state) != expected_revision)
    return std::unexpected(MutationRefusal::of(MutationRefusal::Case::EntryChanged));
  return CheckedEntry{canonical, *state};
}

// Opens both parent folders first and renames relative to their descriptors, so a folder on either
// path that is swapped afterwards does not redirect the rename.
std::expected<void, std::error_code> rename_exclusive(const fs::path& root, const std::string& from,
                                                      const std::string& to) {
  auto from_parent = open_parent_nofollow(root, from);
  if (!from_parent) return std::unexpected(from_parent.error());
  auto to_parent = open_parent_nofollow(root, to);
  if (!to_parent) return std::unexpected(to_parent.error());
  std::string from_name = last_of(from), to_name = last_of(to);
  if (from_name.empty() || to_name.empty()) return std::unexpected(errno_code(EINVAL));
  // RENAME_NOREPLACE makes the test for an existing destination part of the rename itself. A
  // separate test before a plain rename would leave a gap in which a new file could be
  // overwritten.
  if (::renameat2(from_parent->get(), from_name.c_str(), to_parent->get(), to_name.c_str(),
                  RENAME_NOREPLACE) != 0)
    return std::unexpected(errno_code(errno));
  flush_folder(to_parent->get(), to);
  flush_folder(from_parent->get(), from);
  return {};
}

// Tries a plain exclusive rename and goes through a temporary name only for a change of case. In a
// folder that ignores case, "Readme.md" to "README.md" fails as existing because both names lead
// to the same file; moving it aside first frees the name.
std::expected<void, MutationRefusal> rename_via_temp(const fs::path& root, const std::string& from,
                                                     const std::string& to) {
  auto first = rename_exclusive(root, from, to);
  if (first) return {};
  bool case_change = false;
  // Only this failure, within one folder and between names equal apart from case, can be a change
  // of case. Any other keeps its first error.
  if (first.error() == std::errc::file_exists && parent_of(from) == parent_of(to) &&
      last_of(from) != last_of(to) &&
      util::unicode_lower(util::utf8_lossy(last_of(from))) ==
          util::unicode_lower(util::utf8_lossy(last_of(to)))) {
    auto a = stat_no_follow(root / from);
    auto b = stat_no_follow(root / to);
    // One device and inode mean one file, but two hard links would pass this test as well, so the
    // folder's own names are examined next.
    if (a && b && a->device == b->device && a->inode == b->inode && !a->is_symlink() &&
        !b->is_symlink()) {
      // The folder must not hold the destination's exact spelling as an entry of its own.
      std::error_code ec;
      bool exact = false;
      for (fs::directory_iterator it(root / parent_of(to), ec);
           !ec && it != fs::directory_iterator(); it.increment(ec)) {
        // If "a.txt" and "A.txt" are two links to one file, the exact name is found here and the
        // move is refused as existing.
        if (it->path().filename() == last_of(to)) exact = true;
      }
      // If the folder could not be read to its end, the destination's absence is unproven and the
      // move is refused.
      case_change = !ec && !exact;
    }
  }
  if (!case_change) return std::unexpected(refusal_from_io_error(first.error()));
  // The temporary name lies in the same folder as both spellings, so neither step leaves it.
  std::string parent = parent_of(to);
  // Not recorded: cut short, this sibling holds the entry itself, which a sweep at start must
  // not take.
  SaveSiblingClaim claim(root / parent, false);
  // The renames take paths relative to the root, so the folder is put before the bare sibling
  // name; at the top level there is no folder and no slash.
  std::string temp = (parent.empty() ? "" : parent + "/") + claim.path().filename().string();
  // A failure here leaves the entry under its old name, so an ordinary refusal is enough.
  if (auto moved = rename_exclusive(root, from, temp); !moved)
    return std::unexpected(refusal_from_io_error(moved.error()));
  auto placed = rename_exclusive(root, temp, to);
  if (placed) return {};
  // The second step failed, so the old name is put back. If that works, the refusal gives the
  // reason the destination could not be taken.
  auto restored = rename_exclusive(root, temp, from);
  if (restored) return std::unexpected(refusal_from_io_error(placed.error()));
  // The sibling now is the user's entry, so the claim must leave it in place.
  claim.keep();
  return std::unexpected(MutationRefusal{.what = MutationRefusal::Case::RenameStranded,
                                         .reason = MutationRejectReason::partialFailure,
                                         .error = placed.error(),
                                         .restore_error = restored.error(),
                                         .temp = temp});
}

namespace {

using Refused = MutationRefusal::Case;

// The length is counted in bytes, from 1 to 128. An id that fails is still echoed in the refusal.
bool valid_operation_id(const std::string& id) {
  return !id.empty() && id.size() <= 128;
}

}  // namespace

// Runs the checks that change nothing first, then renames, then describes the entry at its new
// place. Once the rename has succeeded the answer is a success.
WorkspaceMutationOutcome move_entry(const fs::path& root, const std::string& checkout_id,
                                    const MoveRequest& request, const std::atomic<bool>& cancel) {
  const auto& op = request.operation_id;
  auto refuse = [&](const MutationRefusal& refusal) -> WorkspaceMutationOutcome {
    return new_refusal(op, refusal);
  };
  if (!valid_operation_id(op)) return refuse(MutationRefusal::of(Refused::InvalidOperation));
  auto source = check_entry_unchanged(root, request.source_path, request.expected_revision,
                                      request.expected_kind);
  if (!source) return refuse(source.error());
  auto valid = validate_relative_path(request.destination_path, false);
  if (!valid) return refuse(refusal_from_path_error(valid.error()));
  const std::string& destination = request.destination_path;
  if (canonical_spelling(destination) != destination)
    return refuse(MutationRefusal::of(Refused::DestinationSpelling));
  // Moving folder "a" to "a/b" would place it inside itself. For a file the second test does not
  // apply, and such a destination is left to the parent check below.
  if (destination == source->path ||
      (source->state.is_directory() && path_within(fs::path(destination), fs::path(source->path))))
    return refuse(MutationRefusal::of(Refused::IntoItself));
  // The destination's folder must already exist; it is not created here.
  auto parent = open_dir_checked(root, parent_of(destination));
  if (!parent) return refuse(refusal_from_path_error(parent.error()));
  // The last look at the flag: from here on the rename runs to its end, so a cancelled move has
  // changed nothing.
  if (cancel.load(std::memory_order_acquire))
    return refuse(MutationRefusal::of(Refused::MoveCancelled));
  if (auto renamed = rename_via_temp(root, source->path, destination); !renamed)
    return refuse(renamed.error());

  auto state = stat_no_follow(root / destination);
  // The move has already happened, so a failed look at the new place must not become a refusal;
  // the state from before the move is used instead.
  const FileState& moved = state ? *state : source->state;
  rpc_types::DirectoryEntry entry;
  entry.path = destination;
  entry.name = util::utf8_lossy(last_of(destination));
  entry.kind = request.expected_kind;
  if (moved.is_regular()) entry.size = moved.size;
  if (auto t = to_time(moved.modified)) entry.modifiedAt = *t;
  // Computed from the state chosen above, so the client has a revision to name in its next request
  // for this entry.
  entry.mutationRevision = entry_revision(moved);
  entry.ignored = false;
  entry.readOnly = !moved.is_regular();
  MutationApplied applied;
  applied.operationId = op;
  applied.checkoutId = checkout_id;
  applied.change.operationId = op;
  applied.change.kind = rpc_types::ChangeKind::renamed;
  applied.change.path = destination;
  applied.change.oldPath = source->path;
  applied.entry = std::move(entry);
  return applied;
}

// Follows the same order as move_entry, with the confirmation for folders added before the flag is
// read. After that point the removal is not interrupted.
WorkspaceMutationOutcome delete_entry(const fs::path& root, const std::string& checkout_id,
                                      const DeleteRequest& request,
                                      const std::atomic<bool>& cancel) {
  const auto& op = request.operation_id;
  if (!valid_operation_id(op))
    return new_refusal(op, MutationRefusal::of(Refused::InvalidOperation));
  auto entry =
      check_entry_unchanged(root, request.path, request.expected_revision, request.expected_kind);
  if (!entry) return new_refusal(op, entry.error());
  bool folder = entry->state.is_directory();
  // Applies to an empty folder as well, since its content is not looked at here.
  if (folder && !request.recursive)
    return new_refusal(op, MutationRefusal::of(Refused::FolderNotConfirmed));
  if (cancel.load(std::memory_order_acquire))
    return new_refusal(op, MutationRefusal::of(Refused::DeleteCancelled));
  // Removed from its parent opened without following links, as a move renames: a folder on the
  // way swapped for a link since the check leads nowhere outside the checkout.
  auto parent = open_parent_nofollow(root, entry->path);
  if (!parent) return new_refusal(op, refusal_from_io_error(parent.error()));
  const std::string name = last_of(entry->path);
  if (name.empty()) return new_refusal(op, refusal_from_io_error(errno_code(EINVAL)));
  if (folder) {
    // A failure in the tree is reported as partial, whether or not something was removed before
    // it, so the client knows to refresh.
    if (auto removed = remove_tree_at(parent->get(), name); !removed)
      return new_refusal(op, MutationRefusal{.what = Refused::FolderPartlyDeleted,
                                             .reason = MutationRejectReason::partialFailure,
                                             .error = removed.error()});
  } else if (::unlinkat(parent->get(), name.c_str(), 0) != 0) {
    return new_refusal(op, refusal_from_io_error(errno_code(errno)));
  }
  // Only the folder that held the entry is flushed: the loss of its name there is what must last.
  flush_folder(parent->get(), entry->path);
  MutationApplied applied;
  applied.operationId = op;
  applied.checkoutId = checkout_id;
  applied.change.operationId = op;
  applied.change.kind = rpc_types::ChangeKind::removed;
  applied.change.path = entry->path;
  return applied;
}

}  // namespace rovedizi::workspace

#pragma once

// The path rules every workspace file operation shares: the checks a workspace-relative path
// must pass, its canonical spelling, the walks to a folder or a file that never follow a link
// and never leave the root, the file state that proves a file did not change, the content hash
// and the entry revision. All blocking file-system calls here run on pool threads; nothing is
// shared between calls.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "process/unique_fd.h"

namespace rovedizi::workspace {

// How a path error is answered: a bad path, a path that left the workspace, a missing file, a
// refusal of what the path names, or a failure of the file system.
enum class PathErrorKind { InvalidPath, Escaped, NotFound, Unsupported, Io };

// Why a workspace path was refused or a file operation failed: a case with its fixed text
// (`to_string`), its kind following from the case. A save and a read tell the refusals of the
// file itself (`Symlink`, `TraversesSymlink`, `NotRegularFile`, `TooLarge`) apart by the case.
// `System` keeps the system's error whole; `NoHostRoot` names the resolved path.
struct WorkspacePathError {
  enum class Case {
    // InvalidPath
    EmptyPath,                // "path must not be empty"
    PathTooLong,              // "path is too long"
    InvalidCharacter,         // "path contains an invalid character"
    NotRelative,              // "path must be workspace-relative"
    DotComponent,             // "path must not contain . or .."
    TooManyComponents,        // "path has too many components"
    NotUtf8,                  // "path must be UTF-8"
    GitPath,                  // ".git paths are not accessible"
    BadDirectoryComponent,    // "invalid directory component"
    BadFileComponent,         // "invalid file component"
    BadRelativePath,          // "invalid relative path"
    ContinuationWithoutHash,  // "Image continuation requires a content hash"
    BadImageOffset,           // "Invalid image offset"
    BadCursor,                // "invalid directory cursor"
    CursorMismatch,           // "directory cursor does not match this request; restart listing"
    DirectoryChanged,         // "directory changed between pages; restart listing"
    CursorOutOfRange,         // "directory cursor is out of range; restart listing"
    // Escaped
    DirectoryEscaped,    // "directory escaped workspace"
    FileEscaped,         // "file escaped workspace"
    EntryEscaped,        // "entry escaped workspace"
    ImageTargetChanged,  // "Workspace changed before image read"
    // NotFound
    FileNotFound,  // "file not found"
    // Unsupported
    LinkedDirectory,         // "symlink directories cannot be traversed"
    DirectoryNotDirectory,   // "directory path is not a directory"
    ParentNotDirectory,      // "file parent is not a directory"
    NameNotUtf8,             // "path is not UTF-8"
    UnsupportedImageFormat,  // "Unsupported workspace image format"
    ImageTooLarge,           // "Image exceeds 8 MiB preview limit"
    BinaryNotWritable,       // "binary files are not writable"
    EncodingNotWritable,     // "unsupported text encoding is not writable"
    MixedLineEndings,        // "mixed line endings are not writable"
    Symlink,                 // "path is a symlink"
    TraversesSymlink,        // "path traverses a symlink"
    NotRegularFile,          // "path is not a regular file"
    TooLarge,                // "file exceeds the editable limit"
    // Io
    System,                     // the system's text for `error`
    ListingCancelled,           // "directory listing cancelled"
    ReadCancelled,              // "file read cancelled"
    WriteCancelled,             // "file write cancelled"
    ChangedWhileReading,        // "file changed while it was being read; retry"
    ChangedWhilePreparing,      // "file changed while preparing write; retry"
    NoParentFolder,             // "file has no parent directory"
    VerificationFailed,         // "published file verification failed"
    NoHostRoot,                 // "absolute path has no host root: <path>"
    ImageChangedBeforeOpen,     // "Image changed before open"
    ImageChangedDuringRead,     // "Image changed during read or exceeds preview limit"
    ImageChangedBetweenChunks,  // "Image changed between chunks; reload preview"
  };
  Case what = Case::System;
  std::error_code error = {};  // System
  std::string path = {};       // NoHostRoot

  static WorkspacePathError of(Case what);
  static WorkspacePathError os(std::error_code error);
  static WorkspacePathError no_host_root(std::string path);

  PathErrorKind kind() const;
  bool operator==(const WorkspacePathError&) const = default;
};

// The case's fixed text, with the system's text or the path it names.
std::string to_string(const WorkspacePathError& error);

// The error of `what` as a failed result.
inline std::unexpected<WorkspacePathError> path_failure(WorkspacePathError::Case what) {
  return std::unexpected(WorkspacePathError::of(what));
}

template <class T>
using PathResult = std::expected<T, WorkspacePathError>;

using Time = std::chrono::system_clock::time_point;

// Seconds and nanoseconds since the Unix epoch.
struct Timestamp {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  bool operator==(const Timestamp&) const = default;
};

// An entry's status record, read without following a final link.
struct FileState {
  std::uint64_t size = 0;
  std::optional<Timestamp> modified;
  std::optional<Timestamp> changed;  // status change
  std::optional<Timestamp> born;     // absent where the file system keeps no birth time
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  mode_t mode = 0;  // type and permission bits

  bool is_regular() const;
  bool is_directory() const;
  bool is_symlink() const;
};

// The status of `path` (lstat semantics, with the birth time where there is one); the system's
// error code on failure.
std::expected<FileState, std::error_code> stat_no_follow(const std::filesystem::path& path);

std::optional<Time> to_time(const std::optional<Timestamp>& stamp);

// The checks of a workspace-relative path, in order: "path must not be empty" (unless
// allowed), "path is too long", "path contains an invalid character", "path must be
// workspace-relative", "path must not contain . or ..", then per component "path has too many
// components", "path must be UTF-8", ".git paths are not accessible". The path passes in the
// caller's spelling. All InvalidPath.
PathResult<std::string> validate_relative_path(std::string_view path, bool allow_empty);

// The non-empty components joined by single "/".
std::string canonical_spelling(std::string_view path);

// Components as the relative path below their folder ("/" between them).
std::string join_components(const std::vector<std::string>& components);

// The normal components of a relative path (the remainder of a resolved absolute path):
// "path has too many components", "path must be UTF-8", ".git paths are not accessible",
// "path must be workspace-relative", "path must not be empty".
PathResult<std::vector<std::string>> normalize_relative_path(const std::filesystem::path& path);

// The canonical folder `relative_dir` names below `root`, walked without following links:
// "symlink directories cannot be traversed", "directory path is not a directory",
// "directory escaped workspace". The empty text names the canonical root.
PathResult<std::filesystem::path> open_dir_checked(const std::filesystem::path& root,
                                                   std::string_view relative_dir);

// The state of the regular file `relative` names below `root`, reached without a link:
// "file not found" (`NotFound`), "path is a symlink" (`Symlink`), "path traverses a symlink"
// (`TraversesSymlink`), "file parent is not a directory" (`Unsupported`), "path is not a regular
// file" (`NotRegularFile`), "file escaped workspace" (`Escaped`). Opens nothing.
PathResult<FileState> open_file_checked(const std::filesystem::path& root,
                                        std::string_view relative);

// Same size, modification time, device and inode.
bool same_file_state(const FileState& a, const FileState& b);

// 64 lower-case hex digits of SHA-256.
std::string content_hash(std::string_view bytes);

// The entry revision (`mutationRevision`): 64 hex digits of SHA-256 over the entry's type,
// modification and birth times, size, read-only flag, device, inode and status-change time.
std::string entry_revision(const FileState& state);

// True when any component equals ".git" ignoring ASCII case.
bool has_git_component(std::string_view relative);

// The normal components joined with "/": "path is not UTF-8" (Unsupported) or "invalid
// relative path" (InvalidPath).
PathResult<std::string> relative_path_text(const std::filesystem::path& relative);

// True for a save's temporary sibling: a last component of at least 15 bytes that begins with
// ".rovedizi-save-" and ends with ".tmp".
bool is_save_sibling(std::string_view path);

// ".rovedizi-save-" + a new version 4 UUID + ".tmp".
std::string new_save_sibling_name();

// A sibling in use: while the claim lives no sweep of this process removes the sibling. A
// claim that records writes its folder to the save-folder record (when one is open) before the
// sibling exists, so the next start can sweep the folder after a kill.
class SaveSiblingClaim {
 public:
  SaveSiblingClaim(const std::filesystem::path& folder, bool record);
  ~SaveSiblingClaim();
  SaveSiblingClaim(const SaveSiblingClaim&) = delete;
  SaveSiblingClaim& operator=(const SaveSiblingClaim&) = delete;
  // folder / new_save_sibling_name().
  const std::filesystem::path& path() const { return path_; }
  // Keeps the claim for the rest of the process, and for later runs through the record's list
  // of kept siblings: the sibling holds what a caller must recover.
  void keep();

 private:
  std::filesystem::path path_;
  bool kept_ = false;
};

// Removes from `folder` every save sibling no claim of this process holds, whatever its age (a
// save renames its sibling away or removes it; one left over was cut short). Other files stay.
void remove_abandoned_save_siblings(const std::filesystem::path& folder);

// At start, before any save: claims the kept siblings still there (`keep`), removes the other
// siblings in every folder `record` lists (the folders earlier runs saved into), empties it and
// makes it the record later claims write to.
void open_save_folder_record(const std::filesystem::path& record);

// The folder holding the entry `path` names below `root` (the root for a one-component path),
// opened from the root with O_NOFOLLOW at every level: a link anywhere on the way, the root
// included, fails it (the system's error), so nothing done through the handle leaves the root
// by a link. A component that is not a plain name is an invalid argument.
std::expected<process::UniqueFd, std::error_code> open_parent_nofollow(
    const std::filesystem::path& root, std::string_view path);

// True when `path` is `base` or lies below it, compared component by component.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& base);

// The file's whole content; the system's error code on failure.
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

}  // namespace rovedizi::workspace

#pragma once

// Moves and deletes of workspace entries (MoveWorkspaceEntry, DeleteWorkspaceEntry). A worker
// acts only on the entry the application last saw (its revision and kind), never follows a
// link, never mutates links or special files, and never replaces an existing entry by a rename
// (renameat2 RENAME_NOREPLACE). Every refusal is a rejected outcome, never an error. Blocking;
// run on the pool with the checkout's exclusive lock held.

#include <sys/types.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "engine/checkouts/workspace/paths.h"
#include "engine/wire/rpc_types/workspace_results.h"

namespace rovedizi::workspace {

using MutationRejectReason = rpc_types::MutationRejectReason;
using WorkspaceMutationOutcome = rpc_types::WorkspaceMutationResult;

// Why a move or a delete was refused: the case, the reason the call answers, and what the text
// needs (the path error or the system error kept whole, the stranded entry's place).
struct MutationRefusal {
  enum class Case {
    PathRefused,          // the path's own error, in `path_error`
    SystemError,          // the system's error, in `error`
    NotCanonical,         // the path is not spelled canonically
    NotFileOrFolder,      // a link or a special file
    EntryChanged,         // the entry is not the one the caller saw
    RenameStranded,       // neither placed (`error`) nor restored (`restore_error`); at `temp`
    InvalidOperation,     // the operation id is empty or longer than 128 bytes
    DestinationSpelling,  // the destination is not spelled canonically
    IntoItself,           // a move onto the entry itself or below it
    MoveCancelled,        // the call ended before the move ran
    DeleteCancelled,      // the call ended before the delete ran
    FolderNotConfirmed,   // a folder's delete without the recursive confirmation
    FolderPartlyDeleted,  // the folder's removal stopped at `error`
    ChangedBeforeMove,    // the checkout changed while the move waited for its lock
    ChangedBeforeDelete,  // the checkout changed while the delete waited for its lock
  };
  Case what = Case::SystemError;
  MutationRejectReason reason = MutationRejectReason::unsupported;
  std::optional<WorkspacePathError> path_error = std::nullopt;
  std::error_code error = {};
  std::error_code restore_error = {};
  std::string temp = {};
  bool operator==(const MutationRefusal&) const = default;

  // A case that needs nothing but itself (not PathRefused, SystemError, RenameStranded or
  // FolderPartlyDeleted), with its reason.
  static MutationRefusal of(Case what);
};

std::string to_string(const MutationRefusal& refusal);

struct CheckedEntry {
  std::string path;  // canonical spelling
  FileState state;
};

// The refusal as the call's rejected outcome: its reason and its text.
rpc_types::MutationRejected new_refusal(std::string operation_id, const MutationRefusal& refusal);

MutationRefusal refusal_from_path_error(const WorkspacePathError& error);
MutationRefusal refusal_from_io_error(const std::error_code& error);

// The check before a move or delete touches anything: the path's rules, its canonical spelling,
// the parent walk, the entry's own status, "Links and special files cannot be mutated" and the
// revision and kind ("Entry changed; refresh before trying again").
std::expected<CheckedEntry, MutationRefusal> check_entry_unchanged(
    const std::filesystem::path& root, const std::string& path,
    const std::string& expected_revision, rpc_types::EntryKind expected_kind);

// A rename between two workspace-relative paths that never replaces the destination, by folder
// handles opened without following links; a change of letter case only goes through a temporary
// name on a file system that folds case.
std::expected<void, std::error_code> rename_exclusive(const std::filesystem::path& root,
                                                      const std::string& from,
                                                      const std::string& to);
std::expected<void, MutationRefusal> rename_via_temp(const std::filesystem::path& root,
                                                     const std::string& from,
                                                     const std::string& to);

struct MoveRequest {
  std::string operation_id;
  std::string source_path;
  std::string destination_path;
  std::string expected_revision;
  rpc_types::EntryKind expected_kind = rpc_types::EntryKind::file;
};

struct DeleteRequest {
  std::string operation_id;
  std::string path;
  std::string expected_revision;
  rpc_types::EntryKind expected_kind = rpc_types::EntryKind::file;
  bool recursive = false;
};

WorkspaceMutationOutcome move_entry(const std::filesystem::path& root,
                                    const std::string& checkout_id, const MoveRequest& request,
                                    const std::atomic<bool>& cancel);
WorkspaceMutationOutcome delete_entry(const std::filesystem::path& root,
                                      const std::string& checkout_id, const DeleteRequest& request,
                                      const std::atomic<bool>& cancel);

}  // namespace rovedizi::workspace

/*
 * Maps git status letters to the wire enum and lists the workspace types that are written as whole
 * results. Nested records such as `DirectoryEntry` need no entry of their own here, as they are
 * written as fields of a listed type.
 */
#include "engine/wire/rpc_types/workspace_results.h"

#include "engine/wire/rpc_types/writer_impl.h"

namespace rovedizi::rpc_types {

DiffFileStatus diff_file_status(char letter) {
  switch (letter) {
    case 'A':
      return DiffFileStatus::added;
    case 'C':
      return DiffFileStatus::copied;
    case 'D':
      return DiffFileStatus::deleted;
    case 'R':
      return DiffFileStatus::renamed;
    case 'U':
      return DiffFileStatus::unmerged;
    // Catches 'M' as well as letters with no case of their own, such as 'T', so an unknown letter
    // never fails.
    default:
      return DiffFileStatus::modified;
  }
}

}  // namespace rovedizi::rpc_types

using namespace rovedizi::rpc_types;
// These stand at global scope, and the using-directive above lets them name the types without a
// prefix. A list result needs its own line, which is why `CheckoutDiff` appears alone and as a
// vector.
ROVEDIZI_RESULT_WRITER(CheckoutDiff)
ROVEDIZI_RESULT_WRITER(std::vector<CheckoutDiff>)
ROVEDIZI_RESULT_WRITER(CheckoutFileDiffText)
ROVEDIZI_RESULT_WRITER(ListWorkspaceDirectoryResult)
ROVEDIZI_RESULT_WRITER(std::vector<Transfer>)
ROVEDIZI_RESULT_WRITER(ReadWorkspaceFileResult)
ROVEDIZI_RESULT_WRITER(ReadWorkspaceImageResult)
ROVEDIZI_RESULT_WRITER(AttachmentChunk)
ROVEDIZI_RESULT_WRITER(WriteWorkspaceFileResult)
ROVEDIZI_RESULT_WRITER(WorkspaceMutationResult)
ROVEDIZI_RESULT_WRITER(WorkspaceChangeBatch)
ROVEDIZI_RESULT_WRITER(std::vector<WorkspaceFileHit>)
ROVEDIZI_RESULT_WRITER(SearchWorkspaceContentResult)
ROVEDIZI_RESULT_WRITER(WarmWorkspaceSearchResult)

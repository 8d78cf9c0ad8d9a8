#pragma once

// Text reads of workspace files (ReadWorkspaceFile): the file is found without following a
// link inside the workspace, read whole between two state checks (a file replaced during the
// read is read again once, then refused), fingerprinted and classified (encoding, line endings,
// whether it may be edited). Blocking; run on the pool. Nothing is shared between calls.

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/checkouts/workspace/paths.h"
#include "engine/wire/rpc_types/workspace_results.h"

namespace rovedizi::workspace {

inline constexpr std::uint64_t kReadLimit = 8 * 1024 * 1024;
inline constexpr std::uint64_t kEditableLimit = 1024 * 1024;

using WorkspaceFileContent = rpc_types::ReadWorkspaceFileResult;

// "lf", "crlf", "mixed" (a lone CR, or CR LF beside a lone LF) or "none".
rpc_types::LineEnding detect_line_ending(std::string_view text);

// An absolute path a chat names, resolved: inside the workspace (relative components) or
// outside it (the host root "/" and the components below it).
struct InsideWorkspace {
  std::vector<std::string> components;
};
struct OutsideWorkspace {
  std::filesystem::path host_root;
  std::vector<std::string> components;
};
using ResolvedAbsolutePath = std::variant<InsideWorkspace, OutsideWorkspace>;

PathResult<ResolvedAbsolutePath> resolve_absolute_path(const std::filesystem::path& root,
                                                       std::string_view path);

// The file `path` names below `root`, classified; `checkoutId` empty. Errors: "file not found",
// the link and escape texts of `open_file_checked`, "file changed while it was being read;
// retry", "file read cancelled". Links and special files are answered read-only, not refused.
PathResult<WorkspaceFileContent> read_file(const std::filesystem::path& root, std::string_view path,
                                           const std::atomic<bool>& cancel);

// The ReadWorkspaceFile body: a relative path checked by `validate_relative_path`, or with
// `absolute` a chat's absolute path (outside the workspace: read-only "outsideWorkspace", no
// checkout id, the path as given).
PathResult<WorkspaceFileContent> read_requested_text(const std::string& checkout_id,
                                                     const std::filesystem::path& root,
                                                     std::string_view requested, bool absolute,
                                                     const std::atomic<bool>& cancel);

}  // namespace rovedizi::workspace

#pragma once

// The workspace file handlers: each resolves its target, applies the guards of the RPC layer
// (request shape, workspace identity, locks), runs its file work as one job on the blocking
// pool with a cancellation flag, and answers the job's result or a HandlerError. The flag is
// the caller's: it raises it when the call is dropped or its time limit passes; the job checks
// it between steps. Locks handed to a job are held until the job ends, also after a timeout.
//
// Engine-thread coroutines; the dispatcher (engine/dispatch/workspace_entry.cpp) calls them.

#include <atomic>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "engine/checkouts/workspace/paths.h"
#include "engine/checkouts/workspace/service.h"
#include "engine/wire/rpc_types/workspace_params.h"
#include "engine/wire/rpc_types/workspace_results.h"

namespace rovedizi::workspace {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

template <class T>
using Handler = boost::asio::awaitable<Handled<T>>;

Handler<rpc_types::ListWorkspaceDirectoryResult> list_directory(
    WorkspaceFileServicePtr service, rpc_types::ListWorkspaceDirectoryRequest request,
    CancelFlag cancel);
Handler<rpc_types::ReadWorkspaceFileResult> read_workspace_file(
    WorkspaceFileServicePtr service, rpc_types::ReadWorkspaceFileRequest request,
    CancelFlag cancel);
Handler<rpc_types::ReadWorkspaceImageResult> read_workspace_image(
    WorkspaceFileServicePtr service, rpc_types::ReadWorkspaceImageRequest request,
    CancelFlag cancel);
Handler<rpc_types::WriteWorkspaceFileResult> write_workspace_file(
    WorkspaceFileServicePtr service, rpc_types::WriteWorkspaceFileRequest request,
    CancelFlag cancel);
Handler<rpc_types::WorkspaceMutationResult> move_workspace_entry(
    WorkspaceFileServicePtr service, rpc_types::MoveWorkspaceEntryRequest request,
    CancelFlag cancel);
Handler<rpc_types::WorkspaceMutationResult> delete_workspace_entry(
    WorkspaceFileServicePtr service, rpc_types::DeleteWorkspaceEntryRequest request,
    CancelFlag cancel);

// A file operation's error as the handler's: InvalidPath is InvalidRequest, Escaped Forbidden,
// NotFound NotFound, Unsupported Refused, Io Internal.
HandlerError from_path_error(const WorkspacePathError& error);

}  // namespace rovedizi::workspace

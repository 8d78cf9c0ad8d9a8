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

// Raises the flag when the handler ends or is dropped, so an abandoned job stops.
struct RaiseOnExit {
  CancelFlag flag;
  ~RaiseOnExit() {
    if (flag) flag->store(true, std::memory_order_release);
  }
};

template <class T>
using Handler = boost::asio::awaitable<Handled<T>>;

// Every handler's shape: the service, the request, the caller's cancel flag.
template <class Request, class Result>
using HandlerFor = Handler<Result>(WorkspaceFileServicePtr service, Request request,
                                   CancelFlag cancel);

namespace rt = rpc_types;

HandlerFor<rt::ListWorkspaceDirectoryRequest, rt::ListWorkspaceDirectoryResult> list_directory;
HandlerFor<rt::ReadWorkspaceFileRequest, rt::ReadWorkspaceFileResult> read_workspace_file;
HandlerFor<rt::ReadWorkspaceImageRequest, rt::ReadWorkspaceImageResult> read_workspace_image;
HandlerFor<rt::WriteWorkspaceFileRequest, rt::WriteWorkspaceFileResult> write_workspace_file;
// A move and a delete are one step over their request: resolve, lock the checkout exclusively,
// resolve again, then run the mutation on the pool with the lock held until it ends.
HandlerFor<rt::MoveWorkspaceEntryRequest, rt::WorkspaceMutationResult> move_workspace_entry;
HandlerFor<rt::DeleteWorkspaceEntryRequest, rt::WorkspaceMutationResult> delete_workspace_entry;

// A file operation's error as the handler's, held whole: InvalidPath is InvalidRequest, Escaped
// Forbidden, NotFound NotFound, Unsupported Refused, Io Internal.
HandlerError from_path_error(WorkspacePathError error);

}  // namespace rovedizi::workspace

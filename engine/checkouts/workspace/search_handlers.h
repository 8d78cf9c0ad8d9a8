#pragma once

// The workspace search handlers: SearchWorkspaceFiles, SearchWorkspaceContent and
// WarmWorkspaceSearch. Each checks its query first, resolves its target, runs the search as
// one pool job and answers its result or the search's message. The cancel flag is raised when
// the handler ends or is dropped (a cancelled or timed-out call), and both name and content
// searches read it between entries and files, so an abandoned search frees its pool thread.
//
// Engine-thread coroutines; the dispatcher (engine/dispatch/workspace_entry.cpp) calls them.

#include <functional>

#include "engine/checkouts/workspace/handlers.h"
#include "engine/wire/rpc_types/workspace_params.h"
#include "engine/wire/rpc_types/workspace_results.h"

namespace rovedizi::workspace {

// Runs a search job on the pool. A pool job cannot be interrupted, so a cancelled call raises
// `cancel` at once (the search reads it between entries and files) and waits for the job to
// end. True when the job finished before any cancellation.
boost::asio::awaitable<bool> run_search_job(std::function<void()> job, CancelFlag cancel);

HandlerFor<rt::SearchWorkspaceFilesRequest, std::vector<rt::WorkspaceFileHit>>
    search_workspace_files;
HandlerFor<rt::SearchWorkspaceContentRequest, rt::SearchWorkspaceContentResult>
    search_workspace_content;
HandlerFor<rt::WarmWorkspaceSearchRequest, rt::WarmWorkspaceSearchResult> warm_workspace_search;

}  // namespace rovedizi::workspace

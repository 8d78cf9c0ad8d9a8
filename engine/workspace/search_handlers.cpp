/*
 * Answers three workspace requests: finding files, searching content and warming the search ahead
 * of use. Each handler resolves its target to a root folder and then runs the work as a job
 * through util::run_blocking, so the coroutine waits without searching itself. The two query
 * handlers check the query before resolving anything. An error result and an exception thrown by
 * the job both come back as a HandlerError.
 */
#include "engine/workspace/search_handlers.h"

#include <exception>

#include "engine/workspace/search/requests.h"
#include "engine/workspace/targets.h"
#include "util/blocking.h"

namespace rovedizi::workspace {

namespace {

// Raises the flag when the handler's coroutine frame goes, on a normal return and also when the
// frame is destroyed while its job still runs. The two search jobs are given the same flag.
struct RaiseOnExit {
  CancelFlag flag;
  ~RaiseOnExit() {
    if (flag) flag->store(true, std::memory_order_release);
  }
};

HandlerError refused(std::string message) {
  return {HandlerErrorKind::Refused, std::move(message)};
}

HandlerError worker_failed(const std::exception& error) {
  return {HandlerErrorKind::Internal, std::string("search worker failed: ") + error.what()};
}

// An error text from the search becomes Refused, while an exception from the job is caught in the
// handlers and becomes Internal.
template <class T>
Handled<T> lift(std::expected<T, std::string> result) {
  if (!result) return std::unexpected(refused(std::move(result.error())));
  return std::move(*result);
}

}  // namespace

Handler<std::vector<rpc_types::WorkspaceFileHit>> search_workspace_files(
    WorkspaceFileServicePtr service, rpc_types::SearchWorkspaceFilesRequest request,
    CancelFlag cancel) {
  RaiseOnExit raise{cancel};
  const bool include_ignored = *request.includeIgnored;
  if (auto valid = search::validate_files_query(request.query, include_ignored); !valid)
    co_return std::unexpected(refused(valid.error()));
  auto resolving = resolve_target(service, *request.target);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(resolved.error());
  // An absent limit becomes kMaxFileMatches, a larger one is cut to it, and 0 stays 0.
  const std::size_t limit = std::min<std::size_t>(
      request.limit ? *request.limit : search::kMaxFileMatches, search::kMaxFileMatches);
  // The captures are copies, so the job refers to nothing in the coroutine frame, which may go
  // before the job ends.
  auto job = [search = service->search(), root = resolved->root, query = request.query, limit,
              include_ignored, cancel] {
    return search::search_workspace_files(*search, root, query, limit, include_ignored, *cancel);
  };
  try {
    co_return lift(co_await util::run_blocking(job));
  } catch (const std::exception& error) {
    co_return std::unexpected(worker_failed(error));
  }
}

Handler<rpc_types::SearchWorkspaceContentResult> search_workspace_content(
    WorkspaceFileServicePtr service, rpc_types::SearchWorkspaceContentRequest request,
    CancelFlag cancel) {
  RaiseOnExit raise{cancel};
  if (auto valid = search::validate_query(request.query); !valid)
    co_return std::unexpected(refused(valid.error()));
  auto resolving = resolve_target(service, *request.target);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(resolved.error());
  // An unset limit stays unset and no cap is applied here, unlike in the file search.
  std::optional<std::size_t> limit;
  std::optional<std::size_t> per_file;
  if (request.limit) limit = *request.limit;
  if (request.perFileLimit) per_file = *request.perFileLimit;
  auto job = [search = service->search(), root = resolved->root, query = request.query, limit,
              per_file, cancel] {
    return search::search_workspace_content(*search, root, query, limit, per_file, *cancel);
  };
  try {
    co_return lift(co_await util::run_blocking(job));
  } catch (const std::exception& error) {
    co_return std::unexpected(worker_failed(error));
  }
}

Handler<rpc_types::WarmWorkspaceSearchResult> warm_workspace_search(
    WorkspaceFileServicePtr service, rpc_types::WarmWorkspaceSearchRequest request,
    CancelFlag cancel) {
  RaiseOnExit raise{cancel};
  auto resolving = resolve_target(service, *request.target);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(resolved.error());
  // This job does not take the cancel flag, so raising it on exit does not stop the warming.
  auto job = [search = service->search(), root = resolved->root] {
    return search::warm_workspace_search(*search, root);
  };
  try {
    co_return lift(co_await util::run_blocking(job));
  } catch (const std::exception& error) {
    co_return std::unexpected(worker_failed(error));
  }
}

}  // namespace rovedizi::workspace

#include "engine/checkouts/workspace/search_handlers.h"

#include <chrono>
#include <exception>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/checkouts/workspace/search/requests.h"
#include "engine/checkouts/workspace/targets.h"
#include "util/blocking.h"

namespace rovedizi::workspace {

namespace {

HandlerError refused(search::SearchError error) {
  return HandlerError::from(HandlerErrorKind::Refused, std::move(error));
}

// A query the handler refuses before it reads the target is a fault of the params.
HandlerError bad_query(search::SearchError error) {
  return HandlerError::from(HandlerErrorKind::InvalidRequest, std::move(error));
}

// A search's own error answered as `kind`.
template <class T>
Handled<T> lift(std::expected<T, search::SearchError> result, HandlerErrorKind kind) {
  if (!result) return std::unexpected(HandlerError::from(kind, std::move(result.error())));
  return std::move(*result);
}

namespace asio = boost::asio;

// Waits until the call is cancelled (or the search ended first), then raises the flag.
asio::awaitable<void> raise_when_cancelled(CancelFlag flag) {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::steady_clock::time_point::max());
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  flag->store(true, std::memory_order_release);
}

// The job's result when it finished before the call was cancelled, as the handler's answer: the
// search's own error answered as `failed_as`, or the worker's failure.
template <class Job>
asio::awaitable<Handled<typename std::invoke_result_t<Job>::value_type>> run_search(
    Job job, CancelFlag cancel, HandlerErrorKind failed_as) {
  using Result = std::invoke_result_t<Job>;
  auto result = std::make_shared<std::optional<Result>>();
  std::function<void()> work = [job = std::move(job), result] { result->emplace(job()); };
  try {
    auto running = run_search_job(std::move(work), cancel);
    const bool finished = co_await std::move(running);
    if (!finished || !*result)
      co_return std::unexpected(
          refused(search::SearchError::of(search::SearchError::Kind::Cancelled)));
  } catch (const std::exception& error) {
    co_return std::unexpected(HandlerError::failed(WorkerFailure::Stage::Search, error));
  }
  co_return lift(std::move(**result), failed_as);
}

}  // namespace

asio::awaitable<bool> run_search_job(std::function<void()> job, CancelFlag cancel) {
  using asio::experimental::awaitable_operators::operator||;
  auto working = util::run_blocking(std::move(job));
  auto watching = raise_when_cancelled(cancel);
  auto first = co_await (std::move(working) || std::move(watching));
  co_return first.index() == 0;
}

namespace {

// Refuses a query its check refused, then resolves the target and runs `search(index, root)`
// over the service's search indexes as one pool job; an error of the search is answered as
// `failed_as`. The query is checked before the target is read.
template <class Search>
Handler<typename std::invoke_result_t<Search&, search::WorkspaceSearch&,
                                      const std::filesystem::path&>::value_type>
search_on_target(WorkspaceFileServicePtr service, rpc_types::WorkspaceTarget target,
                 CancelFlag cancel, std::expected<void, search::SearchError> query, Search search,
                 HandlerErrorKind failed_as = HandlerErrorKind::Refused) {
  RaiseOnExit raise{cancel};
  if (!query) co_return std::unexpected(bad_query(std::move(query.error())));
  auto resolving = resolve_target(service, std::move(target));
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(resolved.error());
  auto job = [search = std::move(search), index = service->search(), root = resolved->root] {
    return search(*index, root);
  };
  auto searching = run_search(std::move(job), cancel, failed_as);
  co_return co_await std::move(searching);
}

}  // namespace

Handler<std::vector<rpc_types::WorkspaceFileHit>> search_workspace_files(
    WorkspaceFileServicePtr service, rpc_types::SearchWorkspaceFilesRequest request,
    CancelFlag cancel) {
  const bool include_ignored = *request.includeIgnored;
  auto checked = search::validate_files_query(request.query, include_ignored);
  const std::size_t limit = std::min<std::size_t>(
      request.limit ? *request.limit : search::kMaxFileMatches, search::kMaxFileMatches);
  auto search = [query = std::move(request.query), limit, include_ignored, cancel](
                    search::WorkspaceSearch& index, const std::filesystem::path& root) {
    return search::search_workspace_files(index, root, query, limit, include_ignored, *cancel);
  };
  return search_on_target(std::move(service), std::move(*request.target), std::move(cancel),
                          std::move(checked), std::move(search));
}

Handler<rpc_types::SearchWorkspaceContentResult> search_workspace_content(
    WorkspaceFileServicePtr service, rpc_types::SearchWorkspaceContentRequest request,
    CancelFlag cancel) {
  auto checked = search::validate_query(request.query);
  std::optional<std::size_t> limit;
  std::optional<std::size_t> per_file;
  if (request.limit) limit = *request.limit;
  if (request.perFileLimit) per_file = *request.perFileLimit;
  auto search = [query = std::move(request.query), limit, per_file, cancel](
                    search::WorkspaceSearch& index, const std::filesystem::path& root) {
    return search::search_workspace_content(index, root, query, limit, per_file, *cancel);
  };
  return search_on_target(std::move(service), std::move(*request.target), std::move(cancel),
                          std::move(checked), std::move(search));
}

// A warm-up has no query to check. An index it cannot build or use is the engine's failure
// ("workspace search is unavailable: ..."), not a refusal of the call.
Handler<rpc_types::WarmWorkspaceSearchResult> warm_workspace_search(
    WorkspaceFileServicePtr service, rpc_types::WarmWorkspaceSearchRequest request,
    CancelFlag cancel) {
  auto warm = [](search::WorkspaceSearch& index, const std::filesystem::path& root) {
    return search::warm_workspace_search(index, root);
  };
  return search_on_target(std::move(service), std::move(*request.target), std::move(cancel), {},
                          warm, HandlerErrorKind::Internal);
}

}  // namespace rovedizi::workspace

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

template <class T>
Handled<T> lift(std::expected<T, search::SearchError> result) {
  if (!result) return std::unexpected(refused(std::move(result.error())));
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

// The job's result when it finished before the call was cancelled, as the handler's answer: a
// refusal the search gave, or the worker's failure.
template <class Job>
asio::awaitable<Handled<typename std::invoke_result_t<Job>::value_type>> run_search(
    Job job, CancelFlag cancel) {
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
  co_return lift(std::move(**result));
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

// What each search brings to the step they share: the check of its query before the target is
// read, and its search of the resolved root over the service's indexes.
std::expected<void, search::SearchError> check_query(
    const rpc_types::SearchWorkspaceFilesRequest& request) {
  return search::validate_files_query(request.query, *request.includeIgnored);
}

std::expected<void, search::SearchError> check_query(
    const rpc_types::SearchWorkspaceContentRequest& request) {
  return search::validate_query(request.query);
}

// A warm-up has no query.
std::expected<void, search::SearchError> check_query(const rpc_types::WarmWorkspaceSearchRequest&) {
  return {};
}

auto run_request(search::WorkspaceSearch& index, const std::filesystem::path& root,
                 const rpc_types::SearchWorkspaceFilesRequest& request,
                 const std::atomic<bool>& cancel) {
  const std::size_t limit = std::min<std::size_t>(
      request.limit ? *request.limit : search::kMaxFileMatches, search::kMaxFileMatches);
  return search::search_workspace_files(index, root, request.query, limit, *request.includeIgnored,
                                        cancel);
}

auto run_request(search::WorkspaceSearch& index, const std::filesystem::path& root,
                 const rpc_types::SearchWorkspaceContentRequest& request,
                 const std::atomic<bool>& cancel) {
  std::optional<std::size_t> limit;
  std::optional<std::size_t> per_file;
  if (request.limit) limit = *request.limit;
  if (request.perFileLimit) per_file = *request.perFileLimit;
  return search::search_workspace_content(index, root, request.query, limit, per_file, cancel);
}

auto run_request(search::WorkspaceSearch& index, const std::filesystem::path& root,
                 const rpc_types::WarmWorkspaceSearchRequest&, const std::atomic<bool>&) {
  return search::warm_workspace_search(index, root);
}

template <class Request>
using SearchResultOf = decltype(run_request(
    std::declval<search::WorkspaceSearch&>(), std::declval<const std::filesystem::path&>(),
    std::declval<const Request&>(), std::declval<const std::atomic<bool>&>()));

// Checks the query, resolves the target, then runs the request's search as one pool job.
template <class Request>
Handler<typename SearchResultOf<Request>::value_type> search_on_target(
    WorkspaceFileServicePtr service, Request request, CancelFlag cancel) {
  RaiseOnExit raise{cancel};
  if (auto valid = check_query(request); !valid)
    co_return std::unexpected(bad_query(valid.error()));
  auto resolving = resolve_target(service, *request.target);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(resolved.error());
  auto job = [index = service->search(), root = resolved->root, request = std::move(request),
              cancel] { return run_request(*index, root, request, *cancel); };
  auto searching = run_search(std::move(job), cancel);
  co_return co_await std::move(searching);
}

}  // namespace

HandlerFor<rt::SearchWorkspaceFilesRequest, std::vector<rt::WorkspaceFileHit>>* const
    search_workspace_files = &search_on_target<rt::SearchWorkspaceFilesRequest>;
HandlerFor<rt::SearchWorkspaceContentRequest, rt::SearchWorkspaceContentResult>* const
    search_workspace_content = &search_on_target<rt::SearchWorkspaceContentRequest>;
HandlerFor<rt::WarmWorkspaceSearchRequest, rt::WarmWorkspaceSearchResult>* const
    warm_workspace_search = &search_on_target<rt::WarmWorkspaceSearchRequest>;

}  // namespace rovedizi::workspace

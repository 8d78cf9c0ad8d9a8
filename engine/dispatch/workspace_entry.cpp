// The workspace file methods: each reads its params record, runs its workspace handler on the
// core's workspace file service and writes its typed result. Reads, image reads, listings, saves,
// searches and search warm-ups run under a 6-second limit counted from the handler's start; when
// it passes, the call answers the method's timeout text at once and its job is told to stop
// through its cancellation flag (a job already running goes on to its end). Moves, deletes and
// WatchWorkspaceFiles have no limit.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "engine/checkouts/workspace/change_hub.h"
#include "engine/checkouts/workspace/handlers.h"
#include "engine/checkouts/workspace/search_handlers.h"
#include "engine/dispatch/engine_handles.h"
#include "engine/dispatch/errors.h"
#include "engine/dispatch/handlers.h"
#include "engine/dispatch/workspace_target.h"
#include "engine/wire/rpc_types/read_params.h"

namespace rovedizi::dispatch {

namespace asio = boost::asio;
using rpc::RpcClientError;
using rpc::RpcReply;
using workspace::TimedOutCall;

namespace {

constexpr auto kLimit = std::chrono::seconds(6);

template <class T>
RpcReply reply_of(const workspace::Handled<T>& handled) {
  if (!handled) return error_reply(workspace_error(handled.error()));
  return record_reply(*handled);
}

RpcReply workspace_unavailable() {
  return error_reply(EngineError::unavailable("workspace file service is unavailable"));
}

template <class Params, class T>
asio::awaitable<RpcReply> serve(Call call, workspace::HandlerFor<Params, T>& handle,
                                std::optional<workspace::TimedOutCall> timed_out) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timed_out) deadline = std::chrono::steady_clock::now() + kLimit;
  auto params = rpc_types::read_params<Params>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto service = call.rpc->core().workspace_files;
  if (!service) co_return workspace_unavailable();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // The service's tracker owns the handler's task; this call holds the service while it waits.
  auto handler = handle(service, std::move(*params), cancel);
  auto answering =
      workspace::within_limit<T>(service->tasks(), std::move(handler), cancel, deadline);
  auto answered = co_await std::move(answering);
  if (answered) co_return reply_of(*answered);
  if (!timed_out) co_return workspace_unavailable();
  co_return error_reply(EngineError::from(*timed_out));
}

asio::awaitable<RpcReply> watch_workspace_files(Call call) {
  auto params = rpc_types::read_params<rpc_types::WatchWorkspaceFilesRequest>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto service = call.rpc->core().workspace_files;
  if (!service) co_return workspace_unavailable();
  auto opening = workspace::open_change_subscription(service, *params->target);
  auto opened = co_await std::move(opening);
  if (!opened) co_return error_reply(workspace_error(opened.error()));
  co_return RpcReply::stream(workspace::watch_changes(std::move(*opened)));
}

// The entry of a method under the limit, answering `timed_out` when it passes; `handle` is the
// method's workspace handler.
template <auto& handle, TimedOutCall timed_out>
asio::awaitable<RpcReply> limited(Call call) {
  return serve(std::move(call), handle, timed_out);
}

// The entry of a method without a limit.
template <auto& handle>
asio::awaitable<RpcReply> unlimited(Call call) {
  return serve(std::move(call), handle, std::nullopt);
}

}  // namespace

void add_workspace_handlers(HandlerMap& map) {
  map.emplace("ListWorkspaceDirectory",
              limited<workspace::list_directory, TimedOutCall::DirectoryListing>);
  map.emplace("ReadWorkspaceFile", limited<workspace::read_workspace_file, TimedOutCall::FileRead>);
  map.emplace("ReadWorkspaceImage",
              limited<workspace::read_workspace_image, TimedOutCall::ImageRead>);
  map.emplace("WriteWorkspaceFile",
              limited<workspace::write_workspace_file, TimedOutCall::FileWrite>);
  map.emplace("MoveWorkspaceEntry", unlimited<workspace::move_workspace_entry>);
  map.emplace("DeleteWorkspaceEntry", unlimited<workspace::delete_workspace_entry>);
  map.emplace("WatchWorkspaceFiles", watch_workspace_files);
  // Searches end when their call does: the handler raises the flag the search reads.
  map.emplace("SearchWorkspaceFiles",
              limited<workspace::search_workspace_files, TimedOutCall::FileSearch>);
  map.emplace("SearchWorkspaceContent",
              limited<workspace::search_workspace_content, TimedOutCall::ContentSearch>);
  map.emplace("WarmWorkspaceSearch",
              limited<workspace::warm_workspace_search, TimedOutCall::SearchWarmUp>);
}

}  // namespace rovedizi::dispatch

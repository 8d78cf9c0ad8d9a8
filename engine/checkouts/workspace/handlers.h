#pragma once

// The workspace file handlers: each resolves its target, applies the guards of the RPC layer
// (request shape, workspace identity, locks), runs its file work as one job on the blocking
// pool with a cancellation flag, and answers the job's result or a HandlerError. The flag is
// the caller's: it raises it when the call is dropped or its time limit passes; the job checks
// it between steps. Locks handed to a job are held until the job ends, also after a timeout.
//
// Engine-thread coroutines; the dispatcher (engine/dispatch/workspace_entry.cpp) calls them.

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "engine/checkouts/workspace/paths.h"
#include "engine/checkouts/workspace/service.h"
#include "engine/wire/rpc_types/workspace_params.h"
#include "engine/wire/rpc_types/workspace_results.h"
#include "util/task_tracker.h"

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

// Runs a started handler as a task of `tasks` and answers its result, or nothing once
// `deadline` has passed. A call that stops waiting (its deadline passed, or the caller was
// cancelled) raises `cancel` and cancels the handler's task at its next wait; a pool job the
// handler runs goes on to its end, keeping the guards it holds, and its result is dropped. So
// the call answers at its deadline, however long its job takes, and the task stays the
// tracker's to cancel and wait for at shutdown. Without a deadline it waits for the answer or
// its own cancellation. A closed tracker runs the handler within the call. Engine-thread use.
template <class T>
boost::asio::awaitable<std::optional<Handled<T>>> within_limit(
    util::TaskTracker& tasks, Handler<T> handler, CancelFlag cancel,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  namespace asio = boost::asio;
  if (tasks.closed()) co_return co_await std::move(handler);
  struct Run {
    explicit Run(const asio::any_io_executor& executor)
        : wake(executor, std::chrono::steady_clock::time_point::max()) {}
    asio::steady_timer wake;
    std::optional<Handled<T>> answer;
    std::exception_ptr failure;
  };
  auto executor = co_await asio::this_coro::executor;
  auto run = std::make_shared<Run>(executor);
  auto answering = [](std::shared_ptr<Run> run, Handler<T> handler) -> asio::awaitable<void> {
    try {
      auto answer = co_await std::move(handler);
      run->answer = std::move(answer);
    } catch (...) {
      run->failure = std::current_exception();
    }
    run->wake.cancel();
  };
  const util::TaskTracker::TaskId task =
      tasks.spawn(answering(run, std::move(handler)), "workspace call");
  // However the wait ends without an answer, the job is told to stop and the handler's task is
  // cancelled at its next wait.
  struct Abandon {
    std::shared_ptr<Run> run;
    CancelFlag cancel;
    util::TaskTracker& tasks;
    util::TaskTracker::TaskId task;
    ~Abandon() {
      if (run->answer || run->failure) return;
      if (cancel) cancel->store(true, std::memory_order_release);
      tasks.cancel_task(task);
    }
  } abandon{run, cancel, tasks, task};
  if (deadline) run->wake.expires_at(*deadline);
  try {
    if (!run->answer && !run->failure)
      co_await run->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  } catch (const boost::system::system_error&) {
    // Cancelled before the wait began: handled with the other cancellations below.
  }
  if (run->answer) co_return std::move(run->answer);
  if (run->failure) std::rethrow_exception(run->failure);
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  co_return std::nullopt;
}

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

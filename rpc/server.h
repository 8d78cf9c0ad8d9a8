// The server side of one RPC connection, independent of the socket: reads text messages
// from an incoming queue, runs every call frame in a task of its own, aborts calls on cancel
// frames and lets each call write its answer frames into the outgoing queue.
//
// The call tasks of a connection belong to a task tracker of that connection. A handler that
// throws is logged and its call answered with kHandlerFailedText, so that no call waits
// forever for an answer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "rpc/bounded_queue.h"
#include "rpc/frames.h"
#include "rpc/memory_budget.h"
#include "rpc/service.h"

namespace rovedizi::rpc::server {

// The error text a call gets when its handler (or its stream) throws.
inline constexpr std::string_view kHandlerFailedText = "internal error";

// How long the connection loop waits for its aborted calls to end.
inline constexpr std::chrono::seconds kCallsStopWindow{1};

// A connection's bounds on work it has taken in but not handed to the socket: calls whose
// handler has not answered yet, and answer frames the socket has not taken (items, bytes).
// Past any of them the connection reads no further frames until its peer drains.
inline constexpr std::size_t kMaxUnansweredCalls = 1024;
inline constexpr std::size_t kMaxUnsentFrames = 1024;
inline constexpr std::size_t kMaxUnsentBytes = 8 * 1024 * 1024;

// What a call is charged while its handler runs, besides what its params hold: its tasks' frames
// and its entry, a rough figure (the budget sees a crowd of calls waiting on slow handlers).
inline constexpr std::size_t kCallBytes = 8 * 1024;

// Texts at least this long are parsed on the blocking pool, so that one large frame does not
// hold up the other connections.
inline constexpr std::size_t kParseOnPoolFrom = 256 * 1024;

// Runs until the incoming queue is closed and drained (or closed while the budget holds the
// connection back), then aborts every call of the connection, waits up to kCallsStopWindow for them
// to end and returns. Sends nothing itself. Reads nothing while the connection is past one of the
// bounds above. Cancelling it aborts the calls at once. With `account`, each call stays charged to
// it (its parsed params and kCallBytes) until its handler has replied, and the connection takes
// calls in only when the budget lets it (memory_budget.h).
boost::asio::awaitable<void> serve_connection(RpcServicePtr service, WireSender outgoing,
                                              TextReceiver incoming,
                                              std::shared_ptr<MemoryAccount> account = nullptr);

// The body of one call task: calls the service and writes its reply, or its stream items
// and end frame, into `outgoing`. An exception from the handler or the stream, other than the
// task's own cancellation, is logged and answered with an err frame of kHandlerFailedText.
// `replied`, when given, runs once the handler has given its reply.
boost::asio::awaitable<void> run_call(std::uint64_t id, std::string method,
                                      boost::json::value params, RpcServicePtr service,
                                      WireSender outgoing, std::function<void()> replied = {});

// Serializes one frame and queues it, waiting for room. False when the frame could not be
// queued (the transport has ended).
boost::asio::awaitable<bool> write_server_frame(const ServerFrame& frame, WireSender& outgoing);

}  // namespace rovedizi::rpc::server

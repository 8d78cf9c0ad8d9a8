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
#include <cstdint>
#include <string>
#include <string_view>

#include "rpc/bounded_queue.h"
#include "rpc/frames.h"
#include "rpc/service.h"

namespace rovedizi::rpc::server {

// The error text a call gets when its handler (or its stream) throws.
inline constexpr std::string_view kHandlerFailedText = "internal error";

// How long the connection loop waits for its aborted calls to end.
inline constexpr std::chrono::seconds kCallsStopWindow{1};

// Runs until the incoming queue is closed and drained, then aborts every call of the
// connection, waits up to kCallsStopWindow for them to end and returns. Sends nothing itself.
// Cancelling it aborts the calls at once.
boost::asio::awaitable<void> serve_connection(RpcServicePtr service, WireSender outgoing,
                                              TextReceiver incoming);

// The body of one call task: calls the service and writes its reply, or its stream items
// and end frame, into `outgoing`. An exception from the handler or the stream, other than the
// task's own cancellation, is logged and answered with an err frame of kHandlerFailedText.
boost::asio::awaitable<void> run_call(std::uint64_t id, std::string method,
                                      boost::json::value params, RpcServicePtr service,
                                      WireSender outgoing);

// Serializes one frame and queues it, waiting for room. False when the frame could not be
// queued (the transport has ended).
boost::asio::awaitable<bool> write_server_frame(const ServerFrame& frame, WireSender& outgoing);

}  // namespace rovedizi::rpc::server

// The server side of one RPC connection, independent of the socket: reads text messages
// from an incoming queue, runs every call frame in a task of its own, aborts calls on cancel
// frames and lets each call write its answer frames into the outgoing queue.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "rpc/bounded_queue.h"
#include "rpc/frames.h"
#include "rpc/service.h"

namespace rovedizi::rpc::server {

// Runs until the incoming queue is closed and drained, then aborts every call of the
// connection and returns. Sends nothing itself.
boost::asio::awaitable<void> serve_connection(RpcServicePtr service, TextSender outgoing,
                                              TextReceiver incoming);

// The body of one call task: calls the service and writes its reply, or its stream items
// and end frame, into `outgoing`.
boost::asio::awaitable<void> run_call(std::uint64_t id, std::string method,
                                      boost::json::value params, RpcServicePtr service,
                                      TextSender outgoing);

// Serializes one frame and queues it, waiting for room. False when the frame could not be
// queued (the transport has ended).
boost::asio::awaitable<bool> write_server_frame(const ServerFrame& frame, TextSender& outgoing);

}  // namespace rovedizi::rpc::server

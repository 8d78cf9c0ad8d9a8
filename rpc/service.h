// The seam between the transports that carry engine RPC and the engine that answers it.
//
// A transport turns each call frame into one RpcService::call and turns the reply into
// frames. Services are stacked, each layer answering some methods itself and handing the
// rest, unchanged, to the next. A call carries only its method name and params: which stack
// a transport holds decides what its calls may do.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "rpc/rpc_error.h"

namespace rovedizi::rpc {

// An item already written as compact JSON text, shared by every stream that sends it.
using SharedText = std::shared_ptr<const std::string>;

// An asynchronous stream of result items, owned by the caller. The end of the stream is the
// normal end of the call; a stream carries no errors. Dropping it (or cancelling the
// coroutine waiting in next) stops the producer.
class RpcStream {
 public:
  virtual ~RpcStream() = default;
  // The next item, or nothing at the end of the stream.
  virtual boost::asio::awaitable<std::optional<boost::json::value>> next() = 0;

  // Streams whose every item is a whole latest state say so. A transport then asks them for
  // next_text instead of next, and asks for the next item only once the socket writer is done
  // with the previous one, so that changes coalesce while the reader is behind: a slow
  // reader gets the newest state, not a backlog of old ones.
  virtual bool latest_state() const { return false; }
  // Streams that write their own items say so: a transport then asks them for next_text
  // instead of next, for every item in order, as it would ask for next. Both give the same
  // text.
  virtual bool writes_text() const { return false; }
  // The next item as written text, or nothing at the end.
  virtual boost::asio::awaitable<std::optional<SharedText>> next_text();
};

using RpcStreamPtr = std::unique_ptr<RpcStream>;

// What a call yields: a value (null included), an error, or a stream.
struct RpcReply {
  std::variant<boost::json::value, RpcClientError, RpcStreamPtr> outcome;

  static RpcReply value(boost::json::value v) { return {std::move(v)}; }
  static RpcReply error(RpcClientError e) { return {std::move(e)}; }
  static RpcReply stream(RpcStreamPtr s) { return {std::move(s)}; }

  bool is_value() const { return outcome.index() == 0; }
  bool is_error() const { return outcome.index() == 1; }
  bool is_stream() const { return outcome.index() == 2; }
};

class RpcService {
 public:
  virtual ~RpcService() = default;

  // Answers one call. `method` is the name exactly as it stood in the frame; the caller keeps
  // it alive until the call and any stream it yields are gone. `params` is null when the
  // frame had none. Cancellation (Asio terminal cancellation of the awaiting coroutine) or
  // dropping the returned stream is the only way to stop a call; implementations release
  // what they hold and never rely on running to completion. Called on the engine's executor.
  virtual boost::asio::awaitable<RpcReply> call(std::string_view method,
                                                boost::json::value params) = 0;
};

using RpcServicePtr = std::shared_ptr<RpcService>;

}  // namespace rovedizi::rpc

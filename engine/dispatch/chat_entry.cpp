// The chat queue methods and the chat document streams: each reads its params record and runs
// the document host's handler on the core's host. A call for a chat hosted by another device
// was routed there before it reaches this table.
#include "engine/dispatch/errors.h"
#include "engine/dispatch/handlers.h"
#include "engine/dochost/chat_handlers.h"
#include "engine/dochost/chat_streams.h"
#include "engine/rpc_types/read_params.h"

namespace rovedizi::dispatch {

namespace json = boost::json;
using rpc::RpcClientError;
using rpc::RpcReply;

namespace {

RpcReply reply_of(const dochost::Reply& reply) {
  if (!reply) return RpcReply::error(to_rpc_error(reply.error()));
  return RpcReply::value(*reply);
}

template <class Params>
using HostHandler = boost::asio::awaitable<dochost::Reply> (*)(dochost::DocHost&, Params);

// Reads the params record and runs `handle` on the core's document host. The call holds the
// service, and so the host, until the handler returns.
template <class Params>
boost::asio::awaitable<RpcReply> serve(Call call, HostHandler<Params> handle) {
  auto params = rpc_types::read_params<Params>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto running = handle(*call.rpc->core().chats, std::move(*params));
  co_return reply_of(co_await std::move(running));
}

boost::asio::awaitable<RpcReply> set_viewport_focus(Call call) {
  auto params = rpc_types::read_params<rpc_types::SetViewportFocusParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  co_return RpcReply::value(dochost::set_viewport_focus(call.rpc->core().viewport_focus, *params));
}

// A document host stream as an RPC stream; it holds the service so the host outlives it.
template <class Stream>
class HostStream final : public rpc::RpcStream {
 public:
  HostStream(EngineRpcPtr rpc, Stream stream) : rpc_(std::move(rpc)), stream_(std::move(stream)) {}
  boost::asio::awaitable<std::optional<json::value>> next() override { return stream_.next(); }

 private:
  EngineRpcPtr rpc_;
  Stream stream_;
};

template <class Stream>
boost::asio::awaitable<RpcReply> open_stream(Call call) {
  auto params = rpc_types::read_params<rpc_types::ChatParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto opening = Stream::open(*call.rpc->core().chats, std::move(*params));
  auto opened = co_await std::move(opening);
  if (!opened) co_return RpcReply::error(to_rpc_error(opened.error()));
  co_return RpcReply::stream(
      std::make_unique<HostStream<Stream>>(std::move(call.rpc), std::move(*opened)));
}

}  // namespace

void add_chat_handlers(HandlerMap& map) {
  map.emplace("QueueMessage",
              [](Call c) { return serve(std::move(c), &dochost::handle_queue_message); });
  map.emplace("QueueCommand",
              [](Call c) { return serve(std::move(c), &dochost::handle_queue_command); });
  map.emplace("UpdateQueuedMessage",
              [](Call c) { return serve(std::move(c), &dochost::handle_update_queued_message); });
  map.emplace("MoveQueuedMessage",
              [](Call c) { return serve(std::move(c), &dochost::handle_move_queued_message); });
  map.emplace("FocusChat", [](Call c) { return serve(std::move(c), &dochost::handle_focus_chat); });
  map.emplace("SetViewportFocus", set_viewport_focus);
  map.emplace("WatchQueue", open_stream<dochost::QueueStream>);
  map.emplace("WatchDocMessages", open_stream<dochost::TranscriptStream>);
}

}  // namespace rovedizi::dispatch

// The chat queue methods and the chat document streams: each reads its params record and runs
// the document host's handler on the core's host. A call for a chat hosted by another device
// was routed there before it reaches this table. A call that would open a chat's document
// names a chat this engine knows (a registry row, or a chat hosted on a paired device), or is
// refused before anything is opened or stored: a made-up id leaves no document behind.
#include "engine/accounts/auth/auth_state.h"
#include "engine/chats/titles/titles.h"
#include "engine/chats/tool_sidecars/tool_sidecar.h"
#include "engine/checkouts/diffs/service.h"
#include "engine/dispatch/agent_layer.h"
#include "engine/dispatch/chat_handlers.h"
#include "engine/dispatch/chat_streams.h"
#include "engine/dispatch/engine_handles.h"
#include "engine/dispatch/errors.h"
#include "engine/dispatch/handlers.h"
#include "engine/dispatch/method_params.h"
#include "engine/dispatch/queue_actions.h"
#include "engine/dispatch/relay_command.h"
#include "engine/dispatch/side_chat.h"
#include "engine/dispatch/sync_status.h"
#include "engine/dispatch/upload_handlers.h"
#include "engine/registry_replica/registry_replica.h"
#include "engine/wire/rpc_types/chat_params.h"
#include "engine/wire/rpc_types/read_params.h"

namespace rovedizi::dispatch {

namespace json = boost::json;
using rpc::RpcClientError;
using rpc::RpcReply;

namespace {

template <class Params>
using HostHandler = boost::asio::awaitable<Reply> (*)(dochost::DocHost&, Params);

template <class Params>
using ParamsReader = std::expected<Params, rpc_types::ParamsError> (*)(const json::value&);

bool known_chat(const EngineHandles& core, std::string_view chat_id) {
  return chat_bounds(core, chat_id).has_value();
}

// Whether the call's chat is one the engine knows. A run command may name a chat not made yet:
// its run makes the chat's row.
template <class Params>
bool names_known_chat(const EngineHandles& core, const Params& params) {
  return known_chat(core, params.chatId);
}
bool names_known_chat(const EngineHandles& core, const rpc_types::QueueCommandParams& params) {
  using Run = chat_doc::SessionCommandPayload::Run;
  return std::holds_alternative<Run>(params.command.value) || known_chat(core, params.chatId);
}

// Reads the params record and runs `handle` on the core's document host. The call holds the
// service, and so the host, until the handler returns.
template <class Params>
boost::asio::awaitable<RpcReply> serve(Call call, HostHandler<Params> handle) {
  auto params = rpc_types::read_params<Params>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto running = handle(*call.rpc->core().chats, std::move(*params));
  co_return result_reply(co_await std::move(running));
}

// `serve` for a call that opens its chat's document: an unknown chat is refused first. A
// screened method passes the reader of its row's record, which must be the handler's.
template <class Params>
boost::asio::awaitable<RpcReply> serve_chat(
    Call call, HostHandler<Params> handle,
    ParamsReader<Params> read = &rpc_types::read_params<Params>) {
  auto params = read(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  if (!names_known_chat(call.rpc->core(), *params)) co_return RpcReply::error(chat_not_found());
  auto running = handle(*call.rpc->core().chats, std::move(*params));
  co_return result_reply(co_await std::move(running));
}

// QueueMessage: the cap the agent layer wrote goes with the message to its turn.
boost::asio::awaitable<RpcReply> queue_message(Call call) {
  auto params = read_method_params<"QueueMessage">(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  if (!known_chat(call.rpc->core(), params->chatId)) co_return RpcReply::error(chat_not_found());
  params->sandbox_cap = rpc_types::sandbox_cap(call.params);
  auto running = handle_queue_message(*call.rpc->core().chats, std::move(*params));
  co_return result_reply(co_await std::move(running));
}

boost::asio::awaitable<RpcReply> set_viewport_focus(Call call) {
  auto params = rpc_types::read_params<rpc_types::SetViewportFocusParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  co_return RpcReply::value(dispatch::set_viewport_focus(call.rpc->core().viewport_focus, *params));
}

boost::asio::awaitable<RpcReply> fork_side_chat(Call call) {
  auto params = rpc_types::read_params<rpc_types::ForkParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto& core = call.rpc->core();
  // A source chat without a row here is refused by the fork itself before any document opens.
  auto forking = handle_fork_side_chat(*core.chats, core.titles->registry(), std::move(*params));
  co_return result_reply(co_await std::move(forking));
}

// A retry asked by the application clears the token refresh's cool-down first.
boost::asio::awaitable<RpcReply> probe_sync(Call call) {
  if (call.params.is_object()) {
    const auto* retry = call.params.get_object().if_contains("retry");
    if (retry && retry->is_bool() && retry->get_bool() && call.rpc->core().auth) {
      call.rpc->core().auth->notify_auth_changed();
    }
  }
  // The registry room probes its socket and the edge's health is checked in the background.
  if (call.rpc->core().host) call.rpc->core().host->probe_sync();
  auto running = handle_probe_sync(*call.rpc->core().chats);
  co_return result_reply(co_await std::move(running));
}

// The registry room's status under "workspace": its nine keys in order, or null while no room
// is joined.
json::value workspace_sync(const std::optional<sync::registry_room::StatusSnapshot>& status) {
  if (!status) return nullptr;
  return json::object{{"connected", status->connected},
                      {"synced", status->synced},
                      {"lastPushedMs", status->last_pushed_ms},
                      {"lastAckMs", status->last_ack_ms},
                      {"rejoins", status->rejoins},
                      {"probes", status->probes},
                      {"fullResyncs", status->full_resyncs},
                      {"disconnects", status->disconnects},
                      {"rejected", status->rejected}};
}

boost::asio::awaitable<RpcReply> sync_status(Call call) {
  auto running = handle_sync_status(*call.rpc->core().chats);
  auto reply = co_await std::move(running);
  const auto& host = call.rpc->core().host;
  if (reply && reply->is_object() && host) {
    reply->as_object()["workspace"] = workspace_sync(host->room_status());
  }
  co_return result_reply(std::move(reply));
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
  if (!known_chat(call.rpc->core(), params->chatId)) co_return RpcReply::error(chat_not_found());
  auto opening = Stream::open(*call.rpc->core().chats, std::move(*params));
  auto opened = co_await std::move(opening);
  if (!opened) co_return RpcReply::error(to_rpc_error(opened.error()));
  co_return RpcReply::stream(
      std::make_unique<HostStream<Stream>>(std::move(call.rpc), std::move(*opened)));
}

// WatchDocMessages keeps an interest in its chat while it streams, so that an archived chat stays
// in diff sync while a client shows it.
template <class Stream>
class DocMessagesStream final : public rpc::RpcStream {
 public:
  DocMessagesStream(EngineRpcPtr rpc, Stream stream, diff_sync::InterestGuard interest)
      : rpc_(std::move(rpc)), stream_(std::move(stream)), interest_(std::move(interest)) {}
  boost::asio::awaitable<std::optional<json::value>> next() override { return stream_.next(); }

 private:
  EngineRpcPtr rpc_;
  Stream stream_;
  diff_sync::InterestGuard interest_;
};

// The stream opened as `Stream`, or the opening's error (the interest is dropped with it).
template <class Stream>
boost::asio::awaitable<RpcReply> open_doc_messages(EngineRpcPtr rpc, rpc_types::ChatParams params,
                                                   diff_sync::InterestGuard interest) {
  auto opening = Stream::open(*rpc->core().chats, std::move(params));
  auto opened = co_await std::move(opening);
  if (!opened) co_return RpcReply::error(to_rpc_error(opened.error()));
  co_return RpcReply::stream(std::make_unique<DocMessagesStream<Stream>>(
      std::move(rpc), std::move(*opened), std::move(interest)));
}

// "openingTail": true sends the newest parts first, then the whole transcript.
boost::asio::awaitable<RpcReply> watch_doc_messages(Call call) {
  const bool tail_first = rpc_types::opening_tail(call.params);
  auto params = read_method_params<"WatchDocMessages">(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  if (!known_chat(call.rpc->core(), params->chatId)) co_return RpcReply::error(chat_not_found());
  diff_sync::InterestGuard interest;
  if (auto& service = call.rpc->core().diff_sync)
    interest = diff_sync::acquire_interest(service, params->chatId);
  if (tail_first) {
    auto opening = open_doc_messages<OpeningTailStream>(std::move(call.rpc), std::move(*params),
                                                        std::move(interest));
    co_return co_await std::move(opening);
  }
  auto opening = open_doc_messages<TranscriptStream>(std::move(call.rpc), std::move(*params),
                                                     std::move(interest));
  co_return co_await std::move(opening);
}

}  // namespace

void add_chat_handlers(HandlerMap& map) {
  map.emplace("QueueMessage", queue_message);
  map.emplace("QueueCommand", [](Call c) {
    return serve_chat(std::move(c), &handle_queue_command, &read_method_params<"QueueCommand">);
  });
  map.emplace("UpdateQueuedMessage",
              [](Call c) { return serve_chat(std::move(c), &handle_update_queued_message); });
  map.emplace("MoveQueuedMessage",
              [](Call c) { return serve_chat(std::move(c), &handle_move_queued_message); });
  map.emplace("FocusChat", [](Call c) { return serve_chat(std::move(c), &handle_focus_chat); });
  map.emplace("SetViewportFocus", set_viewport_focus);
  map.emplace("BeginQueuedMessageEdit",
              [](Call c) { return serve_chat(std::move(c), &handle_begin_queued_message_edit); });
  map.emplace("RenewQueuedMessageEdit",
              [](Call c) { return serve_chat(std::move(c), &handle_renew_queued_message_edit); });
  map.emplace("FinishQueuedMessageEdit",
              [](Call c) { return serve_chat(std::move(c), &handle_finish_queued_message_edit); });
  map.emplace("RemoveQueuedMessage",
              [](Call c) { return serve_chat(std::move(c), &handle_remove_queued_message); });
  map.emplace("SendQueuedMessageNow",
              [](Call c) { return serve_chat(std::move(c), &handle_send_queued_message_now); });
  map.emplace("SteerQueuedMessageNow",
              [](Call c) { return serve_chat(std::move(c), &handle_steer_queued_message_now); });
  map.emplace("UploadChunk", [](Call c) { return serve(std::move(c), &handle_upload_chunk); });
  map.emplace("UploadCommit", [](Call c) { return serve(std::move(c), &handle_upload_commit); });
  map.emplace("ReadAttachmentChunk",
              [](Call c) { return serve(std::move(c), &handle_read_attachment_chunk); });
  map.emplace("RelayCommand", [](Call c) { return serve(std::move(c), &handle_relay_command); });
  map.emplace("RetryDelivery",
              [](Call c) { return serve_chat(std::move(c), &handle_retry_delivery); });
  map.emplace("FetchToolBlob",
              [](Call c) { return serve(std::move(c), &tool_sidecars::handle_fetch_tool_blob); });
  map.emplace("ForkSideChat", fork_side_chat);
  map.emplace("SyncStatus", sync_status);
  map.emplace("ProbeSync", probe_sync);
  map.emplace("WatchQueue", open_stream<QueueStream>);
  map.emplace("WatchDocMessages", watch_doc_messages);
}

}  // namespace rovedizi::dispatch

// The eight versioned voice methods (VoiceCapabilitiesV2, PrepareVoiceV2, OwnVoiceV2,
// NegotiateVoiceV2, ConfirmVoiceMediaV2, ReportVoiceMediaV2, StopVoiceV2,
// CancelVoiceAttemptV2): the envelope is read and its device checked first, then the method's
// payload record, then one step of the voice service. A refusal reads "voice unavailable: "
// and the reason's name. Calls for another device are routed before they get here.
#include "engine/dispatch/voice_remote_entry.h"
#include "engine/dispatch/engine_handles.h"
#include "engine/error/method_map.h"
#include "engine/error/params_reply.h"

#include <cstddef>
#include <iterator>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>

#include "engine/chats/voice/remote/envelope.h"
#include "engine/chats/voice/service.h"
#include "engine/dispatch/errors.h"
#include "engine/dispatch/handlers.h"
#include "engine/wire/rpc_types/read_params.h"
#include "engine/wire/rpc_types/voice_params.h"
#include "engine/wire/rpc_types/voice_results.h"
#include "engine/wire/rpc_types/write_result.h"
#include "harness/families/seed_families.h"

namespace rovedizi::dispatch {

namespace json = boost::json;
namespace vr = rpc_types::voice_remote;
using rpc::RpcClientError;
using rpc::RpcReply;
using voice_media::VoiceReason;

namespace {

RpcReply voice_refusal(VoiceReason reason) {
  return error_reply(EngineError::unavailable(voice_media::unavailable_text(reason)));
}

// The OwnVoiceV2 stream: one item per event of the session's queue, ending once the session
// has ended and its queue is drained. Dropped early (the client went away or cancelled), it
// ends the session.
class VoiceEventStream final : public rpc::RpcStream {
 public:
  VoiceEventStream(voice::VoiceServicePtr service, std::shared_ptr<voice::VoiceEventQueue> queue,
                   voice::Lease lease)
      : service_(std::move(service)), queue_(std::move(queue)), lease_(std::move(lease)) {}
  // Also runs after a normal end, so end_session is called however the stream finishes. Its result
  // is dropped because no caller is left to answer.
  ~VoiceEventStream() override { (void)service_->end_session(lease_, std::nullopt); }

  // An empty event means the queue has finished, which ends the stream. An event that cannot be
  // written ends it the same way, without an error item.
  boost::asio::awaitable<std::optional<json::value>> next() override {
    auto waiting = queue_->next();
    auto event = co_await std::move(waiting);
    if (!event) co_return std::nullopt;
    // The event goes through the result writer to text and is then read back, because this stream
    // interface hands out JSON values.
    auto text = rpc_types::write_result(*event);
    if (!text) co_return std::nullopt;
    co_return rpc_types::result_value(*text);
  }

 private:
  // Held by the stream so that the destructor still has a service to call.
  voice::VoiceServicePtr service_;
  std::shared_ptr<voice::VoiceEventQueue> queue_;
  voice::Lease lease_;
};

// Checks the request, starts the attempt, then waits for its grant. The parameters are taken by
// value so that they live in the coroutine's frame across the wait. A request that fails both
// checks answers WrongHarness, since that one comes first.
boost::asio::awaitable<RpcReply> prepare(voice::VoiceServicePtr service, vr::Prepare p) {
  if (p.config.config.harness != harness::voice_family())
    co_return voice_refusal(VoiceReason::WrongHarness);
  // A voice of size 128 passes and 129 is refused; a request without a voice skips the check.
  if (p.voice && p.voice->size() > 128) co_return voice_refusal(VoiceReason::Protocol);
  // The config is moved out here, so p.config must not be read after this line.
  voice::AttemptParams params{p.voice ? std::optional<std::string>(*p.voice) : std::nullopt,
                              std::move(p.config.config)};
  // Refusals can come at two points: here, when the attempt is not accepted, and after the wait,
  // when it yields no grant. The key given here is the one cancel_attempt uses to name an attempt.
  auto cell = service->prepare_voice(p.attemptKey.text, std::move(params));
  if (!cell) co_return voice_refusal(cell.error());
  auto waiting = service->wait_attempt(*cell);
  auto grant = co_await std::move(waiting);
  if (!grant) co_return voice_refusal(grant.error());
  co_return record_reply(*grant);
}

// Works in two stages like prepare: the service accepts the offer and returns a cell, then the
// answer is awaited on that cell. Either stage can refuse.
boost::asio::awaitable<RpcReply> negotiate(voice::VoiceServicePtr service, vr::Negotiate n) {
  auto cell = service->negotiate(n.lease, n.negotiationId.text, n.offer.text);
  if (!cell) co_return voice_refusal(cell.error());
  auto waiting = service->wait_negotiation(*cell);
  auto answer = co_await std::move(waiting);
  if (!answer) co_return voice_refusal(answer.error());
  json::object reply;
  // The caller's own id is echoed, so the answer can be matched to its offer; confirm_media takes
  // a negotiation id as well.
  reply["negotiationId"] = n.negotiationId.text;
  reply["answer"] = answer->sdp;
  co_return RpcReply::value(std::move(reply));
}

// Each method's step, given the envelope's payload and the core's voice service (none once the
// core is shutting down, when the methods that need it answer the disabled refusal).
using VoiceServicePtr = voice::VoiceServicePtr;

RpcReply voice_unavailable() {
  return voice_refusal(VoiceReason::Disabled);
}

// Uses neither the service nor the payload, so it answers even when the core has no voice service.
boost::asio::awaitable<RpcReply> capabilities(VoiceServicePtr, json::value) {
  co_return record_reply(rpc_types::VoiceCapabilities{});
}

// The payload is read before the service is checked, so a malformed call gets its parameter error
// even while the core shuts down. The other handlers that read a payload keep this order.
boost::asio::awaitable<RpcReply> prepare_voice(VoiceServicePtr service, json::value payload) {
  auto p = engine::read_params_or_refuse<vr::Prepare>(payload);
  if (!p) co_return std::move(p.error());
  if (!service) co_return voice_unavailable();
  auto preparing = prepare(service, std::move(*p));
  co_return co_await std::move(preparing);
}

// The payload is itself the lease, with no record around it. A refusal is sent as an ordinary
// reply, before any stream exists.
boost::asio::awaitable<RpcReply> own_voice(VoiceServicePtr service, json::value payload) {
  auto lease = engine::read_params_or_refuse<voice::Lease>(payload);
  if (!lease) co_return std::move(lease.error());
  if (!service) co_return voice_unavailable();
  auto queue = service->own_voice(*lease);
  if (!queue) co_return voice_refusal(queue.error());
  // From here the stream's lifetime governs the session: destroying the stream ends the session of
  // this lease.
  co_return RpcReply::stream(std::make_unique<VoiceEventStream>(service, *queue, *lease));
}

// Reads the record and checks the service, then leaves the two stages to negotiate.
boost::asio::awaitable<RpcReply> negotiate_voice(VoiceServicePtr service, json::value payload) {
  auto n = engine::read_params_or_refuse<vr::Negotiate>(payload);
  if (!n) co_return std::move(n.error());
  if (!service) co_return voice_unavailable();
  auto negotiating = negotiate(service, std::move(*n));
  co_return co_await std::move(negotiating);
}

// Completes in one call to the service without waiting, and replies with the snapshot it returns.
boost::asio::awaitable<RpcReply> confirm_media(VoiceServicePtr service, json::value payload) {
  auto c = engine::read_params_or_refuse<vr::Confirm>(payload);
  if (!c) co_return std::move(c.error());
  if (!service) co_return voice_unavailable();
  auto snapshot = service->confirm_media(c->lease, c->negotiationId.text, c->muted);
  if (!snapshot) co_return voice_refusal(snapshot.error());
  co_return record_reply(*snapshot);
}

boost::asio::awaitable<RpcReply> report_media(VoiceServicePtr service, json::value payload) {
  auto r = engine::read_params_or_refuse<vr::Report>(payload);
  if (!r) co_return std::move(r.error());
  if (!service) co_return voice_unavailable();
  auto sequence = service->report_media(r->lease, r->sequence, r->muted, r->state);
  if (!sequence) co_return voice_refusal(sequence.error());
  // The reply carries the sequence the service returned, not the one in the request.
  co_return record_reply(rpc_types::VoiceMediaReport{*sequence});
}

// The payload is still read first, so a malformed lease is refused even when there is no service.
boost::asio::awaitable<RpcReply> stop_voice(VoiceServicePtr service, json::value payload) {
  auto lease = engine::read_params_or_refuse<voice::Lease>(payload);
  if (!lease) co_return std::move(lease.error());
  // Nothing is left to stop on a core that is shutting down.
  if (!service) co_return ok_reply();
  auto stopped = service->stop_voice(*lease);
  if (!stopped) co_return voice_refusal(stopped.error());
  co_return ok_reply();
}

// Names the attempt by its key instead of a lease, unlike stop_voice.
boost::asio::awaitable<RpcReply> cancel_attempt(VoiceServicePtr service, json::value payload) {
  auto c = engine::read_params_or_refuse<vr::Cancel>(payload);
  if (!c) co_return std::move(c.error());
  if (!service) co_return voice_unavailable();
  auto cancelled = service->cancel_attempt(c->attemptKey.text);
  if (!cancelled) co_return voice_refusal(cancelled.error());
  co_return ok_reply();
}

using VoiceHandler = boost::asio::awaitable<RpcReply> (*)(VoiceServicePtr, json::value);

using VoiceHandlers = engine::MethodMap<VoiceHandler>;

// The group's handlers, one for each method its rows say it serves.
constexpr VoiceHandlers::Entry kVoiceHandlers[] = {
    {"VoiceCapabilitiesV2", &capabilities},
    {"PrepareVoiceV2", &prepare_voice},
    {"OwnVoiceV2", &own_voice},
    {"NegotiateVoiceV2", &negotiate_voice},
    {"ConfirmVoiceMediaV2", &confirm_media},
    {"ReportVoiceMediaV2", &report_media},
    {"StopVoiceV2", &stop_voice},
    {"CancelVoiceAttemptV2", &cancel_attempt},
};
// Adding or removing a voice method in only one of the two tables stops the build here.
static_assert(rpc::holds_exactly(kVoiceHandlers, rpc::Served::voice));

}  // namespace

// Reads the envelope, then passes its payload to the handler listed for the method. Holding rpc by
// value keeps the core reference below usable while the handler is awaited.
boost::asio::awaitable<RpcReply> handle_voice_remote(EngineRpcPtr rpc, std::string method,
                                                     json::value params) {
  auto& core = rpc->core();
  auto envelope = voice::read_envelope(params, core.device_id());
  if (!envelope) {
    // The error holds one of two kinds: a voice reason, answered as a refusal, or a parameter
    // error, answered as an RPC error. The std::get below relies on there being no third kind.
    if (auto* reason = std::get_if<VoiceReason>(&envelope.error()))
      co_return voice_refusal(*reason);
    co_return RpcReply::error(to_rpc_error(std::get<rpc_types::ParamsError>(envelope.error())));
  }
  // The handler receives its own copy of the service pointer, which may be null; each handler that
  // needs the service checks for that.
  auto handling = engine::method_map_of<kVoiceHandlers>().call(method, core.voice,
                                                               std::move(envelope->payload));
  co_return co_await std::move(handling);
}

namespace {
// Adapts the general Call to handle_voice_remote by moving its three parts out, so the call must
// not be used afterwards.
boost::asio::awaitable<RpcReply> voice_method(Call call) {
  auto handling =
      handle_voice_remote(std::move(call.rpc), std::move(call.method), std::move(call.params));
  co_return co_await std::move(handling);
}
}  // namespace

// Registers every name in kVoiceHandlers with the same voice_method; the handler for the method is
// looked up later, in handle_voice_remote. The index pack expands to one emplace per table row, so
// a new row needs no change here.
void add_voice_handlers(HandlerMap& map) {
  [&map]<std::size_t... Index>(std::index_sequence<Index...>) {
    (map.emplace(TabledMethod(kVoiceHandlers[Index].method), voice_method), ...);
  }
  (std::make_index_sequence<std::size(kVoiceHandlers)>{});
}

}  // namespace rovedizi::dispatch

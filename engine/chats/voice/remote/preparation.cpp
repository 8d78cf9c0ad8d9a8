#include "engine/chats/voice/remote/preparation.h"

#include <spdlog/spdlog.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/chats/dochost/doc_host.h"
#include "engine/chats/sessions/sessions_engine.h"
#include "engine/chats/voice/driver.h"
#include "engine/chats/voice/orchestrator.h"
#include "harness/families/harness_registry.h"
#include "harness/voice/voice_link.h"
#include "registry/chat_rows.h"
#include "util/blocking.h"

namespace rovedizi::voice {

namespace asio = boost::asio;
namespace voice_link = harness::voice;
using namespace asio::experimental::awaitable_operators;

namespace {

using Outcome = std::expected<VoiceGrant, VoiceReason>;

asio::awaitable<void> sleep_for(std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::use_awaitable);
}

// The failure path's cleanup: an orchestrator chat the failed preparation chose is stopped
// (unless it runs a turn) and removed when its document holds no message.
asio::awaitable<void> clean_up_chat(VoiceServicePtr service, std::string chat_id) {
  auto row = registry::read_chat_row(service->deps().registry, chat_id);
  if (!row) co_return;
  service->stop_voice_for_chat(chat_id);
  if (chat_running(*service, chat_id)) co_return;
  auto stopping = stop_chat_run(service, chat_id);
  co_await std::move(stopping);
  auto counting = message_count(service, chat_id);
  auto count = co_await std::move(counting);
  if (count && *count == 0) {
    service->delete_chat_rows(chat_id);
    spdlog::info("voice: empty orchestrator chat removed chat={}", chat_id);
  }
}

bool offers(const std::vector<std::string>& voices, const std::optional<std::string>& voice) {
  return !voice || std::find(voices.begin(), voices.end(), *voice) != voices.end();
}

// Probes the bridge for a client-media session within `limit`.
asio::awaitable<voice_link::VoiceAvailability> probe(LinkPtr link,
                                                     std::chrono::milliseconds limit) {
  auto reply = voice_link::make_reply<voice_link::VoiceAvailability>();
  if (!link->commands->try_send(voice_link::ProbeCommand{true, std::move(reply.sender)}))
    co_return VoiceReason::Protocol;
  auto receiver = reply.receiver;
  auto waiting = receiver->wait();
  auto timer = sleep_for(limit);
  auto outcome = co_await (std::move(waiting) || std::move(timer));
  if (outcome.index() != 0 || std::get<0>(outcome) == nullptr) co_return VoiceReason::Protocol;
  co_return *std::get<0>(outcome);
}

}  // namespace

asio::awaitable<Outcome> run_voice_chat(VoiceServicePtr service, voice_media::MediaToken token,
                                        AttemptParams params,
                                        std::shared_ptr<std::optional<std::string>> chosen) {
  // 1. One preparation at a time.
  auto locking = service->preparation_gate().lock();
  auto gate = co_await std::move(locking);
  const std::uint64_t epoch = service->epoch();
  if (service->current()) co_return std::unexpected(VoiceReason::Busy);
  if (token.cancelled()) co_return std::unexpected(VoiceReason::InvalidLease);
  const auto& deps = service->deps();

  // 2. The orchestrator chat.
  auto choosing = choose_orchestrator_chat(service, params.config);
  auto chat = co_await std::move(choosing);
  if (!chat) co_return std::unexpected(chat.error());
  *chosen = *chat;

  // 3. Codex must be registered and installed.
  if (!deps.harnesses) co_return std::unexpected(VoiceReason::NativeRuntimeUnavailable);
  auto entry = deps.harnesses->harness_entry(proto::HarnessKind::Codex);
  if (!entry) co_return std::unexpected(VoiceReason::NativeRuntimeUnavailable);
  auto check = [h = *entry] { return h->is_installed(); };
  const bool installed = co_await util::run_blocking(check);
  if (!installed) co_return std::unexpected(VoiceReason::NativeRuntimeUnavailable);

  // 4. The chat's working folder.
  auto row = registry::read_chat_row(deps.registry, *chat);
  if (!row || !deps.sessions) co_return std::unexpected(VoiceReason::Unsupported);
  std::string cwd = row->cwd.value_or("");
  if (cwd.empty()) cwd = "~";

  // 5. An earlier stop of the chat's agent session finishes first.
  auto waiting = wait_for_chat_cleanup(service, *chat);
  auto cleaned = co_await std::move(waiting);
  if (!cleaned) co_return std::unexpected(VoiceReason::Unsupported);

  // 6. The chat's live Codex session with its voice link.
  auto starting = deps.sessions->ensure_voice_session(*chat, params.config, cwd);
  auto started = co_await std::move(starting);
  if (!started) {
    spdlog::info("voice: orchestrator session not started chat={} error={}", *chat,
                 engine::to_string(started.error()));
    co_return std::unexpected(VoiceReason::Unsupported);
  }
  LinkPtr link = deps.sessions->voice_link(*chat);
  if (!link) co_return std::unexpected(VoiceReason::Unsupported);
  auto events = std::make_shared<voice_link::EventBroadcast::Receiver>(link->events->subscribe());

  // 7. Realtime voice must be available.
  auto probing = probe(link, service->timings().probe);
  auto availability = co_await std::move(probing);
  if (auto* reason = std::get_if<VoiceReason>(&availability)) co_return std::unexpected(*reason);
  auto voices = std::get<std::vector<std::string>>(std::move(availability));
  // 8., 9.
  if (!offers(voices, params.voice)) co_return std::unexpected(VoiceReason::Unsupported);
  if (token.cancelled()) co_return std::unexpected(VoiceReason::InvalidLease);

  // 10. The chat is still there and its document opens.
  std::optional<registry::Chat> again;
  {
    const auto& handle = deps.registry;
    std::lock_guard lock(handle.shared->mutex);
    again = registry::get_chat(handle.shared->replica, *chat);
  }
  if (!again) co_return std::unexpected(VoiceReason::InvalidLease);
  if (!deps.chats) co_return std::unexpected(VoiceReason::Protocol);
  auto opening = deps.chats->get_chat_doc(*chat);
  auto doc = co_await std::move(opening);
  if (!doc) co_return std::unexpected(VoiceReason::Protocol);

  // 11. - 13. Register, then grant.
  auto registered = service->register_session(epoch, *chat);
  if (!registered) co_return std::unexpected(registered.error());
  auto granted = service->grant(*registered, link, params.voice, voices);
  if (!granted) co_return std::unexpected(granted.error());
  VoiceSession* session = service->current();

  // 14. The driver.
  DriverInputs inputs(session->cancel, token);
  inputs.lease = Lease{deps.device_id, *registered};
  inputs.chat_id = *chat;
  inputs.device_id = again->device_id;
  inputs.config = again->config;
  inputs.harness_session_id = again->harness_session_id;
  inputs.link = link;
  inputs.events = std::move(events);
  inputs.doc = std::move(*doc);
  inputs.media_started = session->media_started;
  start_driver(service, std::move(inputs));

  // 15.
  VoiceGrant grant;
  grant.lease = Lease{deps.device_id, *registered};
  grant.chatId = *chat;
  grant.voices = std::move(voices);
  grant.heartbeatSeconds = kHeartbeatSeconds;
  grant.leaseSeconds = kLeaseSeconds;
  co_return grant;
}

asio::awaitable<void> run_remote_voice(VoiceServicePtr service, std::shared_ptr<AttemptCell> cell,
                                       voice_media::MediaToken token, AttemptParams params) {
  auto chosen = std::make_shared<std::optional<std::string>>();
  auto steps = run_voice_chat(service, token, std::move(params), chosen);
  auto cancelled = token.wait();
  auto limit = sleep_for(service->timings().prepare);
  auto raced = co_await (std::move(cancelled) || std::move(steps) || std::move(limit));
  Outcome outcome = raced.index() == 0   ? Outcome(std::unexpected(VoiceReason::InvalidLease))
                    : raced.index() == 2 ? Outcome(std::unexpected(VoiceReason::Protocol))
                                         : std::move(std::get<1>(raced));
  if (!outcome && *chosen) {
    auto cleaning = clean_up_chat(service, **chosen);
    co_await std::move(cleaning);
  }
  if (token.cancelled()) outcome = std::unexpected(VoiceReason::InvalidLease);
  if (outcome) {
    cell->sender.send(std::move(*outcome));
  } else {
    spdlog::info("voice: preparation failed reason={}", voice_media::display(outcome.error()));
    cell->sender.send(outcome.error());
  }
  cell->sender.close();
}

asio::awaitable<void> run_remote_attempt(VoiceServicePtr service, Lease lease,
                                         std::string negotiation_id, std::string offer,
                                         std::optional<std::string> voice,
                                         voice_media::MediaToken session_token, LinkPtr link,
                                         std::shared_ptr<NegotiationCell> cell) {
  auto reply = voice_link::make_reply<voice_link::StartReply>();
  auto receiver = reply.receiver;
  std::optional<VoiceReason> failure;
  std::optional<std::string> answer;
  if (!link->commands->try_send(voice_link::StartCommand{lease.voice.sessionId, std::move(offer),
                                                         std::move(voice), lease.voice.generation,
                                                         std::move(reply.sender)})) {
    failure = VoiceReason::Protocol;
  } else {
    auto cancelled = session_token.wait();
    auto waiting = receiver->wait();
    auto limit = sleep_for(service->timings().negotiate);
    auto raced = co_await (std::move(cancelled) || std::move(waiting) || std::move(limit));
    if (raced.index() == 0) {
      failure = VoiceReason::InvalidLease;
    } else if (raced.index() == 2) {
      failure = VoiceReason::Protocol;
    } else if (const voice_link::StartReply* got = std::get<1>(raced); got == nullptr) {
      failure = VoiceReason::Protocol;
    } else if (const auto* reason = std::get_if<VoiceReason>(got)) {
      failure = *reason;
    } else if (!service->lease_is_current(lease)) {
      failure = VoiceReason::InvalidLease;
    } else {
      answer = std::get<std::string>(*got);
    }
  }
  if (failure) {
    (void)service->end_session(lease, *failure);
    cell->sender.send(*failure);
  } else {
    // Only the negotiation the session still holds starts the confirmation clock.
    if (VoiceSession* s = service->current(); s && VoiceService::lease_matches(*s, lease) &&
                                              s->negotiation &&
                                              s->negotiation->id == negotiation_id)
      s->confirm_deadline = service->now() + service->timings().confirm;
    cell->sender.send(Answer{std::move(*answer)});
  }
  cell->sender.close();
}

}  // namespace rovedizi::voice

/*
 * Runs the two long steps of a voice session: preparing a chat and its agent session until a lease
 * is granted, and exchanging the client's offer for the bridge's answer. The work is raced against
 * a cancel token and a time limit, and its one result is sent to a cell that is then closed.
 * Preparations pass through the service's gate one at a time, and the driver is started only after
 * registering and granting have succeeded. The negotiation uses the link of the granted session
 * and, while that session still holds it, sets the deadline for the confirmation.
 */
#include "engine/chats/voice/remote/preparation.h"

#include <spdlog/spdlog.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/chats/dochost/doc_host.h"
#include "engine/chats/sessions/sessions_engine.h"
#include "engine/chats/voice/driver.h"
#include "engine/chats/voice/orchestrator.h"
#include "harness/families/harness_registry.h"
#include "harness/families/seed_families.h"
#include "harness/voice_link/voice_link.h"
#include "registry/chat_rows.h"
#include "util/blocking.h"

namespace rovedizi::voice {

namespace asio = boost::asio;
namespace voice_link = harness::voice_link;
using namespace asio::experimental::awaitable_operators;

namespace {

using Outcome = std::expected<VoiceGrant, VoiceReason>;

// The timer lives in the coroutine's frame, so it goes away with the race it takes part in.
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
  // A failed count leaves the chat in place: only a document that was read and found empty shows
  // that nothing is lost. A reused chat with earlier messages is therefore kept.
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
  // The command is offered without waiting, so a refused send gives Protocol at once instead of
  // using up the time limit.
  if (!link->commands->try_send(voice_link::ProbeCommand{true, std::move(reply.sender)}))
    co_return VoiceReason::Protocol;
  auto receiver = reply.receiver;
  auto waiting = receiver->wait();
  auto timer = sleep_for(limit);
  auto outcome = co_await (std::move(waiting) || std::move(timer));
  // Index 1 is the time limit; index 0 with a null pointer is a wait that ended without a reply.
  // Both give Protocol.
  if (outcome.index() != 0 || std::get<0>(outcome) == nullptr) co_return VoiceReason::Protocol;
  co_return *std::get<0>(outcome);
}

// The voice family is registered and installed.
asio::awaitable<bool> voice_family_installed(VoiceServicePtr service) {
  const auto& deps = service->deps();
  const auto family = harness::voice_family();
  if (!deps.harnesses || !family) co_return false;
  auto entry = deps.harnesses->harness_entry(*family);
  if (!entry) co_return false;
  auto check = [h = *entry] { return h->is_installed(); };
  const bool installed = co_await util::run_blocking(check);
  co_return installed;
}

// The chat's working folder, "~" when its row names none.
std::expected<std::string, VoiceReason> chat_folder(const VoiceDeps& deps,
                                                    const std::string& chat) {
  auto row = registry::read_chat_row(deps.registry, chat);
  // The sessions engine is tested here because start_session_link uses it without a test of its
  // own; this call must stay ahead of that one.
  if (!row || !deps.sessions) return std::unexpected(VoiceReason::Unsupported);
  std::string cwd = row->cwd.value_or("");
  if (cwd.empty()) cwd = "~";
  return cwd;
}

// The chat's live Codex session's voice link, and its events, subscribed to at once.
struct SessionLink {
  LinkPtr link;
  std::shared_ptr<voice_link::EventBroadcast::Receiver> events;
};

// Starts (or finds) the chat's live Codex session with its voice link.
asio::awaitable<std::expected<SessionLink, VoiceReason>> start_session_link(
    VoiceServicePtr service, std::string chat, registry::ChatConfig config, std::string cwd) {
  const auto& deps = service->deps();
  auto starting = deps.sessions->ensure_voice_session(chat, config, cwd);
  auto started = co_await std::move(starting);
  if (!started) {
    spdlog::info("voice: orchestrator session not started chat={} error={}", chat,
                 engine::to_string(started.error()));
    co_return std::unexpected(VoiceReason::Unsupported);
  }
  LinkPtr link = deps.sessions->voice_link(chat);
  if (!link) co_return std::unexpected(VoiceReason::Unsupported);
  // Subscribed before the probe or start command goes out, so the receiver the driver gets later
  // is already listening when they are handled.
  auto events = std::make_shared<voice_link::EventBroadcast::Receiver>(link->events->subscribe());
  co_return SessionLink{std::move(link), std::move(events)};
}

// Realtime voice is available on the link and offers the voice asked for: the voices it offers.
asio::awaitable<std::expected<std::vector<std::string>, VoiceReason>> realtime_voices(
    VoiceServicePtr service, LinkPtr link, std::optional<std::string> voice) {
  auto probing = probe(link, service->timings().probe);
  auto availability = co_await std::move(probing);
  // The bridge's own reason is passed on unchanged, while a requested voice missing from its list
  // becomes Unsupported.
  if (auto* reason = std::get_if<VoiceReason>(&availability)) co_return std::unexpected(*reason);
  auto voices = std::get<std::vector<std::string>>(std::move(availability));
  if (!offers(voices, voice)) co_return std::unexpected(VoiceReason::Unsupported);
  co_return voices;
}

// The chat as the registry holds it now, and its open document.
struct ChatAgain {
  registry::Chat row;
  dochost::OpenChatDocPtr doc;
};

// The chat is still there and its document opens.
asio::awaitable<std::expected<ChatAgain, VoiceReason>> reopen_chat(VoiceServicePtr service,
                                                                   std::string chat) {
  const auto& deps = service->deps();
  std::optional<registry::Chat> again;
  {
    // The mutex is held in this block alone, so it is free again before the document is awaited.
    // handle.shared needs no test here, as choosing a chat fails without it.
    const auto& handle = deps.registry;
    std::lock_guard lock(handle.shared->mutex);
    again = registry::get_chat(handle.shared->replica, chat);
  }
  if (!again) co_return std::unexpected(VoiceReason::InvalidLease);
  if (!deps.chats) co_return std::unexpected(VoiceReason::Protocol);
  auto opening = deps.chats->get_chat_doc(chat);
  auto doc = co_await std::move(opening);
  if (!doc) co_return std::unexpected(VoiceReason::Protocol);
  co_return ChatAgain{std::move(*again), std::move(*doc)};
}

// The driver of the granted session.
void start_session_driver(VoiceServicePtr service, const voice_media::MediaToken& token,
                          Lease lease, const std::string& chat, SessionLink session_link,
                          ChatAgain again) {
  // Relies on the session registered and granted just before: the caller doesn't suspend in
  // between, so current() still holds it. The session's own cancel token goes in beside the
  // attempt's token.
  VoiceSession* session = service->current();
  DriverInputs inputs(session->cancel, token);
  inputs.lease = std::move(lease);
  inputs.chat_id = chat;
  inputs.device_id = again.row.device_id;
  inputs.config = again.row.config;
  inputs.harness_session_id = again.row.harness_session_id;
  inputs.link = std::move(session_link.link);
  inputs.events = std::move(session_link.events);
  inputs.doc = std::move(again.doc);
  inputs.media_started = session->media_started;
  start_driver(service, std::move(inputs));
}

// The answer to the client: its lease, the chat and the voices, with the lease's timings.
VoiceGrant voice_grant(Lease lease, const std::string& chat, std::vector<std::string> voices) {
  VoiceGrant grant;
  grant.lease = std::move(lease);
  grant.chatId = chat;
  grant.voices = std::move(voices);
  grant.heartbeatSeconds = kHeartbeatSeconds;
  grant.leaseSeconds = kLeaseSeconds;
  return grant;
}

}  // namespace

// Does the preparation in order and returns at the first failure. The chat id goes out through
// `chosen` as soon as it is known, because a caller whose race ends early gets no return value but
// still has to clean up that chat. The gate stays locked until this coroutine ends.
asio::awaitable<Outcome> run_voice_chat(VoiceServicePtr service, voice_media::MediaToken token,
                                        AttemptParams params,
                                        std::shared_ptr<std::optional<std::string>> chosen) {
  // One preparation at a time.
  auto locking = service->preparation_gate().lock();
  auto gate = co_await std::move(locking);
  // Taken once the gate is held, as the wait for it may be long, and handed to register_session at
  // the end, so it marks the service's state at the start of this preparation.
  const std::uint64_t epoch = service->epoch();
  if (service->current()) co_return std::unexpected(VoiceReason::Busy);
  // The attempt may have been cancelled while it waited for the gate; no chat is touched then.
  if (token.cancelled()) co_return std::unexpected(VoiceReason::InvalidLease);
  const auto& deps = service->deps();

  auto choosing = choose_orchestrator_chat(service, params.config);
  auto chat = co_await std::move(choosing);
  if (!chat) co_return std::unexpected(chat.error());
  *chosen = *chat;

  auto checking = voice_family_installed(service);
  const bool installed = co_await std::move(checking);
  if (!installed) co_return std::unexpected(VoiceReason::NativeRuntimeUnavailable);

  auto cwd = chat_folder(deps, *chat);
  if (!cwd) co_return std::unexpected(cwd.error());

  // An earlier stop of the chat's agent session finishes first.
  auto waiting = wait_for_chat_cleanup(service, *chat);
  auto cleaned = co_await std::move(waiting);
  if (!cleaned) co_return std::unexpected(VoiceReason::Unsupported);

  auto starting = start_session_link(service, *chat, params.config, *cwd);
  auto session_link = co_await std::move(starting);
  if (!session_link) co_return std::unexpected(session_link.error());

  auto probing = realtime_voices(service, session_link->link, params.voice);
  auto voices = co_await std::move(probing);
  if (!voices) co_return std::unexpected(voices.error());
  if (token.cancelled()) co_return std::unexpected(VoiceReason::InvalidLease);

  // The chat could have been deleted during the waits above; the row read here also gives the
  // driver the identity the chat had at preparation time.
  auto reopening = reopen_chat(service, *chat);
  auto again = co_await std::move(reopening);
  if (!again) co_return std::unexpected(again.error());

  // Register, then grant.
  auto registered = service->register_session(epoch, *chat);
  // From registering to the return the coroutine doesn't suspend, so registering, granting and
  // starting the driver follow each other without other engine-thread work in between.
  if (!registered) co_return std::unexpected(registered.error());
  auto granted = service->grant(*registered, session_link->link, params.voice, *voices);
  if (!granted) co_return std::unexpected(granted.error());

  start_session_driver(service, token, Lease{deps.device_id, *registered}, *chat,
                       std::move(*session_link), std::move(*again));
  co_return voice_grant(Lease{deps.device_id, *registered}, *chat, std::move(*voices));
}

asio::awaitable<void> run_remote_voice(VoiceServicePtr service, std::shared_ptr<AttemptCell> cell,
                                       voice_media::MediaToken token, AttemptParams params) {
  // Shared so that the id outlives the steps' coroutine when that one loses the race.
  auto chosen = std::make_shared<std::optional<std::string>>();
  auto steps = run_voice_chat(service, token, std::move(params), chosen);
  auto cancelled = token.wait();
  auto limit = sleep_for(service->timings().prepare);
  auto raced = co_await (std::move(cancelled) || std::move(steps) || std::move(limit));
  // The index follows the order of the operands: 0 is the cancel, 1 the steps, 2 the time limit. A
  // preparation that runs past its limit thus ends as Protocol, a cancelled one as InvalidLease.
  Outcome outcome = raced.index() == 0   ? Outcome(std::unexpected(VoiceReason::InvalidLease))
                    : raced.index() == 2 ? Outcome(std::unexpected(VoiceReason::Protocol))
                                         : std::move(std::get<1>(raced));
  if (!outcome && *chosen) {
    auto cleaning = clean_up_chat(service, **chosen);
    co_await std::move(cleaning);
  }
  // The token may be cancelled during the cleanup or just as the steps finish; a cancelled attempt
  // is answered InvalidLease whatever they returned.
  if (token.cancelled()) outcome = std::unexpected(VoiceReason::InvalidLease);
  if (outcome) {
    cell->sender.send(std::move(*outcome));
  } else {
    spdlog::info("voice: preparation failed reason={}", voice_media::display(outcome.error()));
    cell->sender.send(outcome.error());
  }
  cell->sender.close();
}

// Sends the offer to the bridge and reduces what happens to one of two values, failure or answer.
// Each branch sets exactly one of them, which is what lets the end dereference answer without a
// test.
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
      // The session can be replaced while the reply is on its way; an answer for an old lease is
      // dropped here.
      failure = VoiceReason::InvalidLease;
    } else {
      answer = std::get<std::string>(*got);
    }
  }
  if (failure) {
    (void)service->end_session(lease, *failure);
    // Sent after end_session was called, so the client learns of the failure once the session has
    // been told to end.
    cell->sender.send(*failure);
  } else {
    // Only the negotiation the session still holds starts the confirmation clock.
    if (VoiceSession* s = service->current(); s && VoiceService::lease_matches(*s, lease) &&
                                              s->negotiation &&
                                              s->negotiation->id == negotiation_id)
      s->confirm_deadline = service->now() + service->timings().confirm;
    // An answer to a negotiation the session no longer holds still goes to its own cell, but
    // leaves the deadline alone.
    cell->sender.send(Answer{std::move(*answer)});
  }
  cell->sender.close();
}

}  // namespace rovedizi::voice

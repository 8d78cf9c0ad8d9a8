/*
 * Runs one voice session from its start to its clean-up as a single coroutine. The main loop
 * sleeps until a token, a bridge event, the timer or a chat status change wakes it, then checks
 * these in a fixed order. Bridge events are turned into client events, and finished transcripts
 * are first written to the chat's document. The first check or send that fails gives the closing
 * reason and ends the loop. The clean-up then stops the bridge, ends the session with that reason
 * and removes a chat that was not used.
 */
#include "engine/chats/voice/driver.h"

#include <spdlog/spdlog.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/chats/sessions/sessions_engine.h"
#include "engine/chats/voice/orchestrator.h"
#include "engine/chats/voice/promotion.h"
#include "registry/chat_rows.h"
#include "util/blocking.h"
#include "util/time.h"

namespace rovedizi::voice {

namespace asio = boost::asio;
namespace voice_link = harness::voice_link;
using namespace asio::experimental::awaitable_operators;

namespace {

using Closing = std::optional<VoiceReason>;

// Without a sessions engine, without a status for the chat, or with any other status, the answer
// is idle.
rpc_types::VoiceWork work_of(const VoiceServicePtr& service, const std::string& chat_id) {
  auto sessions = service->deps().sessions;
  auto status = sessions ? sessions->session_status(chat_id) : std::nullopt;
  if (status == dochost::SessionStatus::Working) return rpc_types::VoiceWork::working;
  if (status == dochost::SessionStatus::AwaitingInput) return rpc_types::VoiceWork::awaitingInput;
  return rpc_types::VoiceWork::idle;
}

// Sends the bridge its Stop command and waits for the reply; a missing reply is no matter.
asio::awaitable<void> stop_bridge(std::shared_ptr<voice_link::CommandQueue> commands,
                                  voice_link::ReplyPair<voice_link::OptionalReason> reply) {
  auto receiver = reply.receiver;
  auto sending = commands->send(voice_link::StopCommand{std::move(reply.sender)});
  const bool sent = co_await std::move(sending);
  // A command that was not sent gets no reply, so there is nothing to wait for.
  if (!sent) co_return;
  co_await receiver->wait();
}

// Two levels of optional carry the outcome. In `std::optional<Closing>` an empty outer value means
// carry on, and a Closing inside it means end the session. A Closing that is itself empty ends it
// without a reason, as when the session token is cancelled.
class Driver {
 public:
  Driver(VoiceServicePtr service, DriverInputs in)
      : service_(std::move(service)), in_(std::move(in)) {}

  asio::awaitable<void> run() {
    Closing reason = co_await main_loop();
    co_await finish(reason);
  }

 private:
  // Waits for any source to be ready without taking anything from it.
  asio::awaitable<void> wake(asio::steady_timer& timer) {
    // The first wait to finish cancels the others, so none of them may consume anything: an event
    // taken here could be lost. The loop looks at every source again after waking.
    auto cancelled = in_.session_token.wait();
    auto attempt = in_.attempt_token.wait();
    auto tick = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto event = in_.events->broadcast().notifier().wait();
    // `||` needs its operands fixed at compile time, so the case without a status source has its
    // own expression.
    if (status_) {
      auto status = status_->changed();
      co_await (std::move(cancelled) || std::move(attempt) || std::move(tick) || std::move(event) ||
                std::move(status));
    } else {
      co_await (std::move(cancelled) || std::move(attempt) || std::move(tick) || std::move(event));
    }
  }

  asio::awaitable<std::optional<Closing>> step_events() {
    // Empties the queue before returning, unless an event ends the session.
    while (auto next = in_.events->try_next()) {
      using Status = voice_link::EventBroadcast::Receiver::Status;
      // Anything but an event ends the session, and it must do so before `next->event` is
      // dereferenced below.
      if (next->status != Status::Event) co_return Closing{VoiceReason::Overflow};
      auto handled = handle(std::move(*next->event));
      auto outcome = co_await std::move(handled);
      if (outcome) co_return outcome;
    }
    co_return std::nullopt;
  }

  asio::awaitable<Closing> main_loop() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto period = service_->timings().tick;
    auto next_tick = Clock::now() + period;
    if (auto sessions = service_->deps().sessions) {
      status_.emplace(sessions->status_rows());
      // Remembering the present version means that only later changes lead to an activity check.
      status_seen_ = status_->version();
    }
    work_ = rpc_types::VoiceWork::idle;
    while (true) {
      // Checked before the attempt token, so when both are cancelled the session ends without a
      // reason and not with InvalidLease.
      if (in_.session_token.cancelled()) co_return std::nullopt;
      if (in_.attempt_token.cancelled()) co_return VoiceReason::InvalidLease;
      // The bridge's events come before the tick: the closed notice that follows a login
      // change carries its reason, while the tick would only see the slot closed.
      auto stepping = step_events();
      auto stepped = co_await std::move(stepping);
      if (stepped) co_return *stepped;
      if (Clock::now() >= next_tick) {
        // Counted from now and not from the missed deadline, so a delayed loop does not run
        // several ticks in a row. With a period of 5 s, a tick due at 10 s that runs at 12 s puts
        // the next at 17 s.
        next_tick = Clock::now() + period;
        if (auto failed = tick()) co_return failed;
      }
      if (status_ && status_->version() != status_seen_) {
        // Stored before the rows are read, so a change that comes in afterwards still has a
        // different version and gets its own round.
        status_seen_ = status_->version();
        if (auto failed = activity()) co_return *failed;
      }
      if (status_ && status_->closed()) co_return VoiceReason::Protocol;
      // Handling events can suspend, and a token may have been cancelled meanwhile. Going back to
      // the top picks the right reason there instead of sleeping first.
      if (in_.session_token.cancelled() || in_.attempt_token.cancelled()) continue;
      timer.expires_at(next_tick);
      auto waking = wake(timer);
      co_await std::move(waking);
    }
  }

  // The tick checks; InvalidLease for the first that fails.
  Closing tick() {
    if (in_.link->slot->closed.load(std::memory_order_acquire)) return VoiceReason::InvalidLease;
    auto row = registry::read_chat_row(service_->deps().registry, in_.chat_id);
    if (!row) return VoiceReason::InvalidLease;
    // The session is bound to the device, config and harness session it started with; a change to
    // any of them ends it.
    if (row->device_id != in_.device_id || row->config != in_.config ||
        row->harness_session_id != in_.harness_session_id)
      return VoiceReason::InvalidLease;
    if (!service_->lease_is_current(in_.lease)) return VoiceReason::InvalidLease;
    // Used without a null check because the lease was found current just above, and nothing
    // suspends in between.
    VoiceSession* s = service_->current();
    const auto now = service_->now();
    // The heartbeat limit applies once the session is owned, the confirmation limit below while a
    // deadline is set. Reaching either limit exactly already counts as too late.
    if (s->owned && now - s->last_heartbeat >= service_->timings().heartbeat)
      return VoiceReason::InvalidLease;
    if (s->confirm_deadline && now >= *s->confirm_deadline) return VoiceReason::InvalidLease;
    return std::nullopt;
  }

  // The orchestrator chat's own activity, sent when it changed.
  std::optional<Closing> activity() {
    auto work = work_of(service_, in_.chat_id);
    VoiceSession* s = service_->current();
    if (!s || !VoiceService::lease_matches(*s, in_.lease))
      return Closing{VoiceReason::InvalidLease};
    // A new version of the rows need not change this chat's work, and then nothing is sent.
    if (work == work_) return std::nullopt;
    work_ = work;
    // Kept in the session's snapshot as well as sent, so the stored snapshot and the client's
    // agree.
    s->snapshot.work = work;
    auto sent = service_->send_event(in_.lease, rpc_types::VoiceSnapshotEvent{s->snapshot});
    if (!sent) return Closing{sent.error()};
    return std::nullopt;
  }

  std::optional<Closing> forward(VoiceEvent event) {
    auto sent = service_->send_event(in_.lease, std::move(event));
    if (!sent) return Closing{sent.error()};
    return std::nullopt;
  }

  asio::awaitable<std::optional<Closing>> handle(voice_link::RealtimeEvent event) {
    const std::uint64_t generation = in_.lease.voice.generation;
    if (auto* closed = std::get_if<voice_link::event::Closed>(&event)) {
      // Events of another generation are dropped without ending anything: with a lease of
      // generation 5, a late close from generation 4 must not close the running session.
      if (closed->generation == generation) co_return Closing{closed->reason};
      co_return std::nullopt;
    }
    if (auto* delta = std::get_if<voice_link::event::TranscriptDelta>(&event)) {
      if (delta->generation != generation) co_return std::nullopt;
      co_return forward(
          rpc_types::VoicePartialEvent{generation, or_null(delta->item_id), delta->delta});
    }
    if (auto* playout = std::get_if<voice_link::event::InvalidatePlayout>(&event)) {
      if (playout->generation != generation) co_return std::nullopt;
      co_return forward(rpc_types::VoiceInvalidatePlayoutEvent{generation, playout->item_id});
    }
    if (auto* final_event = std::get_if<voice_link::event::TranscriptFinal>(&event)) {
      // A final transcript is matched by session id, not by generation.
      if (final_event->realtime_session_id != in_.lease.voice.sessionId) co_return std::nullopt;
      TranscriptSegment segment{final_event->realtime_session_id, final_event->item_id,
                                final_event->role == voice_link::TranscriptRole::User
                                    ? SegmentRole::User
                                    : SegmentRole::Assistant,
                                final_event->text};
      // The job captures its own copies, so it does not reach into the driver while the coroutine
      // is suspended.
      auto job = [segment, doc = in_.doc->doc, device = service_->deps().device_id] {
        return promote_transcript(segment, *doc, device, util::now_unix_ms());
      };
      auto promoted = co_await util::run_blocking(job);
      // The client hears of a final transcript after the document has it. If the write fails, the
      // session ends and no final event goes out.
      if (!promoted) {
        spdlog::warn("voice: transcript promotion failed session={} error={}",
                     in_.lease.voice.sessionId, to_string(promoted.error()));
        co_return Closing{VoiceReason::Protocol};
      }
      // When the promotion reports false, the chat's last message stays as it was, but the client
      // still gets the final event below.
      if (*promoted && service_->deps().registry.shared)
        registry::set_chat_last_message(service_->deps().registry, in_.chat_id, segment.text);
      rpc_types::VoiceTranscript transcript;
      transcript.sessionId = final_event->realtime_session_id;
      transcript.itemId = final_event->item_id;
      transcript.role = segment.role == SegmentRole::User ? rpc_types::TranscriptRole::user
                                                          : rpc_types::TranscriptRole::assistant;
      transcript.text = final_event->text;
      co_return forward(rpc_types::VoiceFinalEvent{std::move(transcript)});
    }
    // Audio and levels belong to the client's own media; the bridge must not send them here.
    co_return Closing{VoiceReason::Protocol};
  }

  asio::awaitable<void> finish(Closing reason) {
    const std::uint64_t generation = in_.lease.voice.generation;
    // Media is cancelled before the wait for the bridge, so a slow bridge cannot keep it going.
    voice_link::cancel_media_session(*in_.link->slot, generation);
    {
      // Waiting for room in a full queue counts against the same limit as the reply.
      auto reply = voice_link::make_reply<voice_link::OptionalReason>();
      asio::steady_timer timer(co_await asio::this_coro::executor, service_->timings().stop_wait);
      auto stopping = stop_bridge(in_.link->commands, std::move(reply));
      auto limit = timer.async_wait(asio::use_awaitable);
      // Whichever ends first cancels the other, so a bridge that does not answer delays the rest
      // by `stop_wait` at most.
      co_await (std::move(stopping) || std::move(limit));
    }
    (void)service_->end_session(in_.lease, reason);
    // The attempt's entry becomes stale, so the attempt table does not fill with ended sessions.
    in_.attempt_token.cancel();
    auto counting = message_count(service_, in_.chat_id);
    auto count = co_await std::move(counting);
    // The chat is deleted only when its count is known to be zero and media did not start. A count
    // that could not be read keeps it.
    if (count && *count == 0 && !*in_.media_started) {
      // The run is stopped before the rows go, so it is not left working on a deleted chat.
      auto stopping = stop_chat_run(service_, in_.chat_id);
      co_await std::move(stopping);
      service_->delete_chat_rows(in_.chat_id);
      spdlog::info("voice: unused orchestrator chat removed chat={}", in_.chat_id);
    }
  }

  VoiceServicePtr service_;
  DriverInputs in_;
  // Empty when there is no sessions engine; the loop then does without activity checks.
  std::optional<util::WatchReceiver<sessions::SessionRows>> status_;
  std::uint64_t status_seen_ = 0;
  // The work last written to the snapshot, compared against to avoid sending the same value twice.
  rpc_types::VoiceWork work_ = rpc_types::VoiceWork::idle;
};

// The driver lives in this coroutine's frame, so it and its inputs stay in place across every
// suspension until `run` returns.
asio::awaitable<void> drive(VoiceServicePtr service, DriverInputs inputs) {
  Driver driver(std::move(service), std::move(inputs));
  co_await driver.run();
}

}  // namespace

void start_driver(VoiceServicePtr service, DriverInputs inputs) {
  auto& tasks = service->tasks();
  // `service` is copied into the coroutine and not moved, so the driver shares ownership of it for
  // as long as it runs.
  tasks.spawn(drive(service, std::move(inputs)), "voice session driver");
}

}  // namespace rovedizi::voice

/*
 * Implements the life of one voice session: an attempt is prepared in a background task, registers
 * a session, receives a grant, is owned by one client stream, negotiates and confirms media, and
 * then ends. Callers start work through methods that return a shared cell, and wait on that cell
 * separately, so a repeated call can join work already under way. The methods agree through
 * session_, where a lease must match before anything changes, and through the epoch, which tells a
 * preparation that voice was stopped meanwhile. Each way of ending empties session_ first and then
 * passes the session to tear_down.
 */
#include "engine/chats/voice/service.h"

#include <spdlog/spdlog.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/chats/dochost/doc_host.h"
#include "engine/chats/voice/remote/preparation.h"
#include "harness/voice_link/voice_link.h"
#include "registry/chat_rows.h"
#include "store/docs_store.h"
#include "util/blocking.h"
#include "util/uuid.h"

namespace rovedizi::voice {

namespace asio = boost::asio;

namespace {

// Waits until the cell's state leaves Pending: the `Settled` value it holds then, or the reason
// it failed; a cell closed while still pending is a protocol failure.
template <typename Settled, typename State>
asio::awaitable<std::expected<Settled, VoiceReason>> wait_settled(
    std::shared_ptr<util::Watch<State>> cell) {
  auto receiver = cell->sender.subscribe();
  while (std::holds_alternative<Pending>(receiver.borrow())) {
    const bool changed = co_await receiver.changed();
    // The state is read again because a value may have been published just before the close; only
    // a cell that is still Pending counts as a failure here.
    if (!changed && std::holds_alternative<Pending>(receiver.borrow()))
      co_return std::unexpected(VoiceReason::Protocol);
  }
  if (const auto* reason = std::get_if<VoiceReason>(&receiver.borrow()))
    co_return std::unexpected(*reason);
  co_return std::get<Settled>(receiver.borrow());
}

}  // namespace

std::shared_ptr<VoiceService> VoiceService::create(asio::any_io_executor executor, VoiceDeps deps,
                                                   VoiceTimings timings) {
  // The constructor is private, so std::make_shared cannot reach it. Shared ownership is required:
  // prepare_voice and negotiate call shared_from_this.
  return std::shared_ptr<VoiceService>(
      new VoiceService(std::move(executor), std::move(deps), std::move(timings)));
}

VoiceService::VoiceService(asio::any_io_executor executor, VoiceDeps deps, VoiceTimings timings)
    : executor_(executor),
      deps_(std::move(deps)),
      timings_(std::move(timings)),
      gate_(executor),
      attempts_(executor,
                [this](const Lease& lease) { return lease_is_current(lease).has_value(); }),
      tasks_(executor) {}

bool VoiceService::lease_matches(const VoiceSession& session, const Lease& lease) {
  // The host device is set only by grant, so between registration and grant no Lease matches. In
  // that window lease-based calls get InvalidLease, while chat stops, end_voice_activity and the
  // watchdog can still end the session.
  return session.lease == lease.voice && session.host_device_id &&
         *session.host_device_id == lease.hostDeviceId;
}

std::expected<void, VoiceReason> VoiceService::lease_is_current(const Lease& lease) const {
  if (!session_ || !lease_matches(*session_, lease))
    return std::unexpected(VoiceReason::InvalidLease);
  return {};
}

// A success means the event was queued, not that the client has read it. On Overflow the session
// is already gone, so callers must not touch references into it afterwards.
std::expected<void, VoiceReason> VoiceService::send_event(const Lease& lease, VoiceEvent event) {
  if (!session_ || !holds(*session_, lease)) return std::unexpected(VoiceReason::InvalidLease);
  if (session_->queue->try_send(std::move(event))) return {};
  // A full queue ends the session: the client is too slow to follow it.
  (void)end_session(lease, std::nullopt);
  return std::unexpected(VoiceReason::Overflow);
}

std::expected<void, VoiceReason> VoiceService::end_session(const Lease& lease,
                                                           std::optional<VoiceReason> reason) {
  // Ending when nothing is running succeeds, so a repeated end is harmless; a lease that does not
  // match the running session is refused and leaves that session alone.
  if (!session_) return {};
  if (!holds(*session_, lease)) return std::unexpected(VoiceReason::InvalidLease);
  VoiceSession taken = std::move(*session_);
  // Moving from an optional leaves it engaged with a moved-from value; without the reset,
  // current() would still report a session and registration would answer Busy.
  session_.reset();
  tear_down(std::move(taken), reason);
  return {};
}

void VoiceService::tear_down(VoiceSession session, std::optional<VoiceReason> reason) {
  spdlog::info("voice: session ended session={} reason={}", session.lease.sessionId,
               reason ? voice_media::display(*reason) : "none");
  // Cancelling wakes the own watchdog and reaches a negotiation task, which was given this same
  // token.
  session.cancel.cancel();
  if (session.link)
    harness::voice_link::cancel_media_session(*session.link->slot, session.lease.generation);
  // A full queue loses the closed event; closing it still ends the client's stream once the
  // queued events are taken.
  (void)session.queue->try_send(
      rpc_types::VoiceClosedEvent{session.lease.generation, or_null(reason)});
  session.queue->close();
}

void VoiceService::stop_voice_for_chat(std::string_view chat_id) {
  epoch_.fetch_add(1);
  // No lease is checked, so this also ends a session that is registered but not yet granted.
  if (!session_ || session_->snapshot.chatId != chat_id) return;
  VoiceSession taken = std::move(*session_);
  session_.reset();
  tear_down(std::move(taken), std::nullopt);
}

void VoiceService::end_voice_activity() {
  epoch_.fetch_add(1);
  attempts_.abort_pending();
  // Uses up one number, so that the next session skips it: if the last session had generation 4,
  // the counter goes to 5 and the next registration gets 6.
  generation_.fetch_add(1);
  if (!session_) return;
  VoiceSession taken = std::move(*session_);
  session_.reset();
  tear_down(std::move(taken), std::nullopt);
}

std::expected<VoiceLease, VoiceReason> VoiceService::register_session(std::uint64_t epoch_at_start,
                                                                      const std::string& chat_id) {
  // The caller read the epoch when its preparation began; any stop since then, even for another
  // chat, has moved it and voids this registration.
  if (epoch_.load() != epoch_at_start) return std::unexpected(VoiceReason::InvalidLease);
  if (session_) return std::unexpected(VoiceReason::Busy);
  VoiceSession session(executor_);
  // fetch_add returns the old value, hence the + 1: the first session on a fresh service gets
  // generation 1, and the counter then also holds 1.
  session.lease = VoiceLease{util::new_uuid(), generation_.fetch_add(1) + 1, util::new_uuid()};
  session.snapshot.sessionId = session.lease.sessionId;
  session.snapshot.chatId = chat_id;
  session.snapshot.generation = session.lease.generation;
  session.snapshot.phase = rpc_types::VoicePhase::starting;
  session.own_deadline = now() + timings_.own_deadline;
  session.queue = std::make_shared<VoiceEventQueue>(executor_);
  // Queued before anyone can take the queue, so the client's stream opens with the starting
  // snapshot.
  session.queue->try_send(rpc_types::VoiceSnapshotEvent{session.snapshot});
  VoiceLease lease = session.lease;
  session_ = std::move(session);
  spdlog::info("voice: session registered session={} chat={}", lease.sessionId, chat_id);
  // Must come after the move into session_, because the watchdog takes its cancel token from
  // there.
  start_own_watchdog(lease);
  return lease;
}

void VoiceService::start_own_watchdog(VoiceLease lease) {
  // The watchdog also ends with the session, so none outlives it by 15 s.
  auto watchdog = [](std::weak_ptr<VoiceService> weak, VoiceLease lease,
                     voice_media::MediaToken ended,
                     std::chrono::milliseconds wait) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    auto sleeping = timer.async_wait(asio::use_awaitable);
    auto ending = ended.wait();
    auto woke = co_await (std::move(sleeping) || std::move(ending));
    // Index 0 is the timer; any other result means the session ended first and there is nothing
    // left to do.
    if (woke.index() != 0) co_return;
    // Only a weak pointer is held during the sleep, so a waiting watchdog does not keep the
    // service alive.
    auto self = weak.lock();
    if (!self) co_return;
    VoiceSession* session = self->current();
    // During the wait the session may have been replaced or taken by its client; comparing the
    // whole lease keeps this watchdog away from a successor.
    if (!session || session->lease != lease || session->owned) co_return;
    // Complements the check in own_voice, which refuses from the deadline itself onward: at
    // exactly the deadline the watchdog may end the session and no client can take it.
    if (self->now() < session->own_deadline) co_return;
    spdlog::info("voice: the client never took the session session={}", lease.sessionId);
    VoiceSession taken = std::move(*self->session_);
    self->session_.reset();
    self->tear_down(std::move(taken), std::nullopt);
  };
  // The lambda captures nothing and takes its data as by-value parameters, which live in the
  // coroutine frame. Captures would dangle, since the closure is destroyed when this function
  // returns.
  tasks_.spawn(
      watchdog(weak_from_this(), std::move(lease), session_->cancel, timings_.own_deadline),
      "voice own deadline");
}

std::expected<void, VoiceReason> VoiceService::grant(const VoiceLease& lease, LinkPtr link,
                                                     std::optional<std::string> voice,
                                                     std::vector<std::string> voices) {
  // Compares the VoiceLease directly, because lease_matches cannot succeed until the next lines
  // set the host device.
  if (!session_ || session_->lease != lease) return std::unexpected(VoiceReason::InvalidLease);
  VoiceSession& s = *session_;
  s.host_device_id = deps_.device_id;
  s.negotiation.reset();
  s.last_heartbeat = now();
  s.confirm_deadline.reset();
  s.media_started = std::make_shared<bool>(false);
  s.last_report_sequence = 0;
  s.confirmed = false;
  s.link = std::move(link);
  s.snapshot.voice = or_null(voice);
  s.snapshot.voices = std::move(voices);
  return {};
}

std::expected<std::shared_ptr<AttemptCell>, VoiceReason> VoiceService::prepare_voice(
    const std::string& attempt_key, AttemptParams params) {
  if (tasks_.closed()) return std::unexpected(VoiceReason::Protocol);
  auto registered = attempts_.prepare(attempt_key, params, now());
  if (!registered) return std::unexpected(registered.error());
  // A joined attempt gets the existing cell and starts no second task.
  if (registered->is_new) {
    tasks_.spawn(run_remote_voice(shared_from_this(), registered->state, registered->token,
                                  std::move(params)),
                 "voice preparation");
  }
  return registered->state;
}

asio::awaitable<std::expected<VoiceGrant, VoiceReason>> VoiceService::wait_attempt(
    std::shared_ptr<AttemptCell> cell) {
  auto grant = co_await wait_settled<VoiceGrant>(std::move(cell));
  // The session can end between the publishing of the grant and this coroutine resuming, so the
  // lease is checked once more before the grant is handed out.
  if (grant && !lease_is_current(grant->lease))
    co_return std::unexpected(VoiceReason::InvalidLease);
  co_return grant;
}

std::expected<void, VoiceReason> VoiceService::cancel_attempt(const std::string& attempt_key) {
  auto cancelled = attempts_.cancel(attempt_key, now());
  if (!cancelled) return std::unexpected(cancelled.error());
  // A lease here belongs to an attempt that already got its session. The result is ignored because
  // that session may have ended or been replaced, in which case end_session changes nothing.
  if (*cancelled) (void)end_session(**cancelled, std::nullopt);
  return {};
}

std::expected<std::shared_ptr<VoiceEventQueue>, VoiceReason> VoiceService::own_voice(
    const Lease& lease) {
  auto current = lease_is_current(lease);
  if (!current) return std::unexpected(current.error());
  VoiceSession& s = *session_;
  // Ownership is given once: a second call with the same valid lease gets InvalidLease, as does
  // one at or after the deadline.
  if (s.owned || now() >= s.own_deadline || s.receiver_taken)
    return std::unexpected(VoiceReason::InvalidLease);
  s.receiver_taken = true;
  s.owned = true;
  if (s.host_device_id) s.last_heartbeat = now();
  return s.queue;
}

// The pointer refers into session_, so it is valid only until the session ends and must not be
// kept across an await.
std::expected<VoiceSession*, VoiceReason> VoiceService::owned_session(const Lease& lease) {
  if (!session_ || !holds(*session_, lease) || !session_->owned)
    return std::unexpected(VoiceReason::InvalidLease);
  return &*session_;
}

std::expected<std::shared_ptr<NegotiationCell>, VoiceReason> VoiceService::negotiate(
    const Lease& lease, const std::string& id, const std::string& offer) {
  auto owned = owned_session(lease);
  if (!owned) return std::unexpected(owned.error());
  VoiceSession& s = **owned;
  if (s.negotiation) {
    // A retry with the same id and offer shares the first result, even a failed one. The same id
    // with another offer, or a new id, is a Protocol error: a granted session negotiates once.
    if (s.negotiation->id == id && s.negotiation->offer == offer) return s.negotiation->result;
    return std::unexpected(VoiceReason::Protocol);
  }
  auto cell =
      std::make_shared<NegotiationCell>(util::make_watch<NegotiationState>(executor_, Pending{}));
  s.negotiation = Negotiation{id, offer, cell};
  *s.media_started = true;
  if (!s.link) {
    // The cell stays recorded in the session, so a retry receives it closed while Pending, and
    // wait_negotiation turns that into Protocol.
    cell->sender.close();
    return std::unexpected(VoiceReason::Protocol);
  }
  tasks_.spawn(run_remote_attempt(shared_from_this(), lease, id, offer, s.snapshot.voice, s.cancel,
                                  s.link, cell),
               "voice negotiation");
  return cell;
}

asio::awaitable<std::expected<Answer, VoiceReason>> VoiceService::wait_negotiation(
    std::shared_ptr<NegotiationCell> cell) {
  co_return co_await wait_settled<Answer>(std::move(cell));
}

std::expected<VoiceSnapshot, VoiceReason> VoiceService::confirm_media(
    const Lease& lease, const std::string& negotiation_id, bool muted) {
  auto owned = owned_session(lease);
  if (!owned) return std::unexpected(owned.error());
  VoiceSession& s = **owned;
  if (!s.negotiation || s.negotiation->id != negotiation_id ||
      !std::holds_alternative<Answer>(s.negotiation->result->sender.borrow()))
    return std::unexpected(VoiceReason::Protocol);
  if (s.confirm_deadline && now() >= *s.confirm_deadline)
    return std::unexpected(VoiceReason::InvalidLease);
  // Only the first confirmation sets the mute state. If the client confirms unmuted, then reports
  // muted, a repeated confirmation with the old value leaves the snapshot muted.
  if (!s.confirmed) s.snapshot.muted = muted;
  s.confirmed = true;
  s.confirm_deadline.reset();
  s.snapshot.phase = rpc_types::VoicePhase::active;
  // Copied before sending, because a full queue makes send_event end the session and destroy what
  // s refers to.
  VoiceSnapshot copy = s.snapshot;
  auto sent = send_event(lease, rpc_types::VoiceSnapshotEvent{copy});
  if (!sent) return std::unexpected(sent.error());
  return copy;
}

std::expected<std::uint64_t, VoiceReason> VoiceService::report_media(
    const Lease& lease, std::uint64_t sequence, bool muted, rpc_types::VoiceMediaState state) {
  auto owned = owned_session(lease);
  if (!owned) return std::unexpected(owned.error());
  VoiceSession& s = **owned;
  // Late or repeated reports change nothing and do not refresh the heartbeat. With 7 as the last
  // sequence, a report numbered 5 returns 7; since the count starts at 0, the first useful report
  // is 1.
  if (sequence <= s.last_report_sequence) return s.last_report_sequence;
  s.last_report_sequence = sequence;
  s.last_heartbeat = now();
  s.snapshot.muted = muted;
  if (state != rpc_types::VoiceMediaState::ready) {
    // After this call s no longer refers to a live session. The report itself still succeeds and
    // returns its sequence.
    auto ended = end_session(lease, std::nullopt);
    if (!ended) return std::unexpected(ended.error());
  }
  return sequence;
}

std::expected<void, VoiceReason> VoiceService::stop_voice(const Lease& lease) {
  // A stale lease counts as already stopped, so stopping twice succeeds and an old client cannot
  // end a newer session.
  if (!lease_is_current(lease)) return {};
  return end_session(lease, std::nullopt);
}

bool VoiceService::delete_chat_rows(std::string_view chat_id) {
  if (!deps_.registry.shared) return false;
  return registry::delete_chat_rows(deps_.registry, chat_id);
}

asio::awaitable<void> VoiceService::delete_voice_snapshot(std::string chat_id) {
  if (deps_.chats) deps_.chats->forget_open_doc(chat_id);
  if (!deps_.docs) co_return;
  auto store = deps_.docs;
  // The job owns copies of the store handle and the id, so it depends on neither the service nor
  // this coroutine's frame while it runs.
  auto job = [store, chat_id] { return store->delete_doc(chat_id); };
  auto deleted = co_await util::run_blocking(job);
  if (!deleted)
    spdlog::warn("snapshot delete failed chat={} error={}", chat_id, deleted.error().message());
}

asio::awaitable<void> VoiceService::shutdown() {
  // Closing comes first so that prepare_voice refuses new attempts before the pending ones are
  // failed.
  tasks_.close();
  // The attempts still being prepared fail with the session, and a preparation that gets past
  // its checks later finds the epoch moved: nothing is granted while the engine stops.
  end_voice_activity();
  // Named awaitables: g++ 12 miscompiles this coroutine with a co_await inside the condition.
  auto waiting = tasks_.wait_for(std::chrono::seconds(10));
  if (!co_await std::move(waiting)) {
    spdlog::warn("voice: tasks still running at shutdown; cancelling them");
    // Tasks that did not finish within 10 seconds are cancelled and get 5 more, so the two waits
    // together are limited to 15 seconds.
    tasks_.cancel();
    auto cancelled = tasks_.wait_for(std::chrono::seconds(5));
    co_await std::move(cancelled);
  }
}

}  // namespace rovedizi::voice

/*
 * Drives the voice side of one conversation from a single loop that takes commands, finished
 * operations and app server notifications one at a time. A Run or Start becomes a background
 * operation; the loop fills its hand-off cells from notifications and later collects its outcome,
 * which turns into a host session or a client-media session. Results go out as replies to the
 * commands and as events stamped with the current generation. server_open_ records whether the app
 * server may hold a session, and so whether a stop must be sent. On leaving the loop the bridge
 * drops its media, answers waiting replies, closes the command queue and waits for its tasks.
 */
#include "harness/codex/realtime/bridge.h"

#include <deque>

#include <spdlog/spdlog.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include "harness/codex/realtime/events.h"
#include "harness/codex/realtime/media_session.h"
#include "util/overloaded.h"
#include "voice_media/keys.h"

namespace rovedizi::harness::codex::realtime {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace asio::experimental::awaitable_operators;
using MediaSessionPtr = std::shared_ptr<voice_media::MediaSession>;
using Clock = std::chrono::steady_clock;

namespace {

// Pace of the level polling and of the shutdown check.
constexpr auto kTick = std::chrono::milliseconds(100);
// How long a stop waits for the closed notification after its request has ended.
constexpr auto kDrain = std::chrono::seconds(3);

// The route's queue: the peer's reader offers notifications without waiting, the bridge takes
// them in order. Closed once the peer offers nothing more (its reader ended, it was stopped, or
// another route replaced this one): the bridge takes what is queued, then ends.
struct RouteQueue {
  // The queue has no lock, so offering and taking must not run at the same time on different
  // threads.
  explicit RouteQueue(asio::any_io_executor executor) : notifier(std::move(executor)) {}
  std::deque<jsonrpc::PeerMessage> messages;
  bool closed = false;
  util::Notifier notifier;
};

using RunOutcome = std::expected<MediaSessionPtr, VoiceReason>;
using OpOutcome = std::variant<voice_link::StartReply, RunOutcome>;

// Null when v is not an object, the key is absent or the value is not a string. The result points
// into v.
const json::string* text_at(const json::value& v, std::string_view key) {
  const json::object* o = v.if_object();
  const json::value* member = o ? o->if_contains(key) : nullptr;
  return member ? member->if_string() : nullptr;
}

// Takes whole numbers from 0 to 65535 only: 65535 passes, while -1, 65536 and 12.0 give nullopt.
// Both integer kinds are tested because Boost.JSON stores signed and unsigned values separately.
std::optional<std::uint16_t> peak(const json::object& state, std::string_view key) {
  const json::value* v = state.if_contains(key);
  if (!v) return std::nullopt;
  if (v->is_int64() && v->get_int64() >= 0 && v->get_int64() <= 65535)
    return static_cast<std::uint16_t>(v->get_int64());
  if (v->is_uint64() && v->get_uint64() <= 65535)
    return static_cast<std::uint16_t>(v->get_uint64());
  return std::nullopt;
}

// as_tuple turns cancellation into a returned error code, so losing a race ends this quietly
// without an exception. A time already past completes at once.
asio::awaitable<void> sleep_until(Clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Holds at most one voice activity: a pending operation, a host session or client media. accept
// refuses a new one while any of them is set, and end_everything clears all three.
class Bridge {
 public:
  Bridge(BridgeParams params, std::shared_ptr<RouteQueue> route, asio::any_io_executor executor)
      : p_(std::move(params)), route_(std::move(route)), ops_(executor), executor_(executor) {}

  // The order of the checks is the priority: commands, then a finished operation, then
  // notifications, then the tick. Each handled item goes back to the top, so a Stop overtakes
  // notifications already queued. Handlers are awaited in place, which keeps two of them from
  // changing the state at once.
  asio::awaitable<void> run() {
    auto next_tick = Clock::now() + kTick;
    while (!exit_) {
      auto& commands = *p_.link->commands;
      if (auto command = commands.try_next()) {
        auto handling = handle_command(std::move(*command));
        co_await std::move(handling);
        continue;
      }
      // Tested only after try_next found nothing, so commands queued before the close are still
      // handled.
      if (commands.closed()) break;
      if (pending_ && pending_->done->get()) {
        complete_operation();
        continue;
      }
      if (!route_->messages.empty()) {
        // Moved out before pop_front, which destroys the front element.
        jsonrpc::PeerMessage message = std::move(route_->messages.front());
        route_->messages.pop_front();
        handle_notification(message);
        continue;
      }
      if (route_->closed) break;
      if (Clock::now() >= next_tick) {
        // Counted from now, not from the missed time: after a stall of one second there is one
        // poll, not ten in a row.
        next_tick = Clock::now() + kTick;
        if (p_.shutdown->load(std::memory_order_acquire)) break;
        auto polling = poll_levels();
        co_await std::move(polling);
        continue;
      }
      // Nothing was ready. The result of the wait is not looked at; the loop simply checks
      // everything again.
      auto waiting = wait_any(next_tick);
      co_await std::move(waiting);
    }
    auto exiting = exit_bridge();
    co_await std::move(exiting);
  }

 private:
  // The cell is shared with the spawned task, so a task that finishes after being dropped still
  // has somewhere valid to write.
  struct PendingOp {
    util::TaskTracker::TaskId task = 0;
    std::shared_ptr<util::OnceCell<OpOutcome>> done;
  };

  // Returns on the first of a command, a routed message, the tick or, if there is one, the
  // operation's end. The tick bounds the wait to 100 ms.
  asio::awaitable<void> wait_any(Clock::time_point until) {
    auto command = p_.link->commands->notifier().wait();
    auto routed = route_->notifier.wait();
    auto tick = sleep_until(until);
    if (pending_) {
      auto cell = pending_->done;
      // The cell is a parameter, not a capture: the lambda object is gone by the end of this
      // statement, while the coroutine it made runs later from its own frame.
      auto finished = [](std::shared_ptr<util::OnceCell<OpOutcome>> cell) -> asio::awaitable<void> {
        co_await cell->wait();
      }(cell);
      co_await (std::move(command) || std::move(routed) || std::move(tick) || std::move(finished));
    } else {
      co_await (std::move(command) || std::move(routed) || std::move(tick));
    }
  }

  // A pending operation counts as active, so a second Start is Busy before the first one has been
  // answered.
  bool active() const { return client_media_ || session_ || pending_; }
  bool slot_closed() const { return p_.link->slot->closed.load(std::memory_order_acquire); }

  void publish(voice_link::RealtimeEvent event) { p_.link->events->send(std::move(event)); }
  void publish_closed(std::optional<VoiceReason> reason) {
    publish(voice_link::event::Closed{generation_, reason});
  }

  // Emptying the optional before sending makes each reply go out once; a later call finds nothing
  // to answer. Callers that drop an operation must call this too, or the requester is left without
  // a reply.
  void answer_pending(VoiceReason reason) {
    if (run_reply_)
      std::exchange(run_reply_, std::nullopt)->send(voice_link::OptionalReason{reason});
    if (start_reply_)
      std::exchange(start_reply_, std::nullopt)->send(voice_link::StartReply{reason});
  }

  // Forgetting the operation means a late outcome is never collected by the loop. Closing the
  // cells releases code still waiting on them. Harmless when nothing is pending.
  void drop_operation() {
    if (pending_) ops_.cancel_task(pending_->task);
    pending_.reset();
    if (handoffs_.started) handoffs_.started->close();
    if (handoffs_.answer) handoffs_.answer->close();
  }

  // Drops the operation, the session and the client media.
  void end_everything() {
    // server_open_ is deliberately not part of this: dropping local media does not end the app
    // server's session, and stop_session and exit_bridge read the flag afterwards.
    drop_operation();
    session_.reset();
    client_media_ = false;
  }

  // Accepts a Run or Start: InvalidLease after a login change, Busy while active.
  std::optional<VoiceReason> accept(std::uint64_t generation, const std::string& session_id,
                                    voice_media::MediaToken& token) {
    if (slot_closed()) return VoiceReason::InvalidLease;
    if (active()) return VoiceReason::Busy;
    {
      // The slot may have closed since the check above, so it is tested again under the mutex
      // before the token is stored. From then on a login change can cancel this operation through
      // the slot.
      std::lock_guard lock(p_.link->slot->mutex);
      if (slot_closed()) return VoiceReason::InvalidLease;
      generation_ = generation;
      sequence_ = 0;
      p_.link->slot->generation = generation;
      p_.link->slot->token = token;
    }
    // New cells for each attempt, since those of an earlier one are already filled or closed.
    handoffs_ = Handoffs{std::make_shared<util::OnceCell<bool>>(),
                         std::make_shared<util::OnceCell<std::string>>()};
    expected_session_ = session_id;
    return std::nullopt;
  }

  // Runs the operation as a tracked task and leaves its result in a cell for the loop to pick up,
  // so the task itself never touches the bridge's state. Call it only after accept has agreed.
  void begin(asio::awaitable<OpOutcome> operation) {
    auto done = std::make_shared<util::OnceCell<OpOutcome>>();
    // This lambda dies when begin returns, so the operation and the cell are passed as parameters,
    // which the coroutine keeps.
    auto wrapped = [](asio::awaitable<OpOutcome> op,
                      std::shared_ptr<util::OnceCell<OpOutcome>> done) -> asio::awaitable<void> {
      OpOutcome outcome = co_await std::move(op);
      done->set(std::move(outcome));
    };
    auto id = ops_.spawn(wrapped(std::move(operation), done), "realtime operation");
    pending_ = PendingOp{id, done};
  }

  // Static and with its arguments by value, so that the operation does not reach into the bridge
  // while the loop changes it.
  static asio::awaitable<OpOutcome> start_op(jsonrpc::JsonRpcPeer peer, std::string thread,
                                             VoiceContext context, std::string session_id,
                                             std::string offer, std::optional<std::string> voice,
                                             std::shared_ptr<std::atomic<bool>> open,
                                             voice_media::MediaToken token, Handoffs handoffs) {
    auto starting = start(std::move(peer), std::move(thread), std::move(context),
                          std::move(session_id), std::move(offer), std::move(voice),
                          std::move(open), std::move(token), std::move(handoffs));
    voice_link::StartReply reply = co_await std::move(starting);
    co_return OpOutcome{std::move(reply)};
  }

  // The tracker is the one raw pointer handed over: it is the bridge's own ops_, which exit_bridge
  // waits on before the bridge is destroyed.
  static asio::awaitable<OpOutcome> run_op(jsonrpc::JsonRpcPeer peer, std::string thread,
                                           std::filesystem::path codex, VoiceContext context,
                                           std::string session_id, std::optional<std::string> voice,
                                           std::shared_ptr<std::atomic<bool>> open,
                                           voice_media::MediaToken token, Handoffs handoffs,
                                           util::TaskTracker* supervisors) {
    // The qualification is needed, because a plain `run` would find the member function of this
    // class.
    auto running =
        realtime::run(std::move(peer), std::move(thread), std::move(codex), std::move(context),
                      std::move(session_id), std::move(voice), std::move(open), std::move(token),
                      std::move(handoffs), supervisors);
    RunOutcome outcome = co_await std::move(running);
    co_return OpOutcome{std::move(outcome)};
  }

  asio::awaitable<void> handle_command(voice_link::RealtimeCommand command) {
    if (auto* probe_command = std::get_if<voice_link::ProbeCommand>(&command)) {
      if (slot_closed()) {
        probe_command->reply.send(voice_link::VoiceAvailability{VoiceReason::InvalidLease});
        co_return;
      }
      // The loop stands still during the probe; commands and notifications queue up until it ends.
      auto probing = probe(probe_command->hostless, p_.codex, p_.context, p_.peer);
      voice_link::VoiceAvailability availability = co_await std::move(probing);
      // The login may have changed while the probe was waiting, and its result would then describe
      // the old account.
      if (slot_closed()) availability = VoiceReason::InvalidLease;
      probe_command->reply.send(std::move(availability));
    } else if (auto* run_command = std::get_if<voice_link::RunCommand>(&command)) {
      voice_media::MediaToken token(executor_);
      // The same token goes to the slot and to the operation, which is how cancelling through the
      // slot reaches the work.
      if (auto refused = accept(run_command->generation, run_command->realtime_session_id, token)) {
        run_command->reply.send(voice_link::OptionalReason{*refused});
        co_return;
      }
      begin(run_op(p_.peer, p_.thread_id, p_.codex, p_.context, run_command->realtime_session_id,
                   run_command->voice, server_open_, token, handoffs_, &ops_));
      // Kept for later: complete_operation sends it on success, answer_pending on failure. Storing
      // it after begin is fine, as outcomes are collected only by the loop, which is still inside
      // this handler.
      run_reply_.emplace(std::move(run_command->reply));
    } else if (auto* start_command = std::get_if<voice_link::StartCommand>(&command)) {
      voice_media::MediaToken token(executor_);
      if (auto refused =
              accept(start_command->generation, start_command->realtime_session_id, token)) {
        start_command->reply.send(voice_link::StartReply{*refused});
        co_return;
      }
      begin(start_op(p_.peer, p_.thread_id, p_.context, start_command->realtime_session_id,
                     std::move(start_command->offer), start_command->voice, server_open_, token,
                     handoffs_));
      start_reply_.emplace(std::move(start_command->reply));
    } else if (auto* controls = std::get_if<voice_link::SetAudioControlsCommand>(&command)) {
      if (!session_) {
        controls->reply.send(voice_link::OptionalReason{VoiceReason::Busy});
        publish_closed(VoiceReason::Protocol);
        co_return;
      }
      // Only the microphone state comes from the command; speaker suppression is always sent as
      // false.
      json::object message{
          {"type", "setAudioControls"},
          {"controls",
           {{"microphoneMuted", controls->microphone_muted}, {"speakerSuppressed", false}}}};
      auto requesting =
          voice_media::request(session_, std::move(message), "audioControlsApplied", 5);
      auto applied = co_await std::move(requesting);
      if (applied) {
        controls->reply.send(voice_link::OptionalReason{});
      } else {
        // A failed control request costs the whole session: the requester gets the reason, and
        // listeners get a Closed event. server_open_ keeps its value, so a later Stop still
        // reaches the app server.
        controls->reply.send(voice_link::OptionalReason{applied.error()});
        session_.reset();
        publish_closed(VoiceReason::Protocol);
      }
    } else if (auto* reserved = std::get_if<voice_link::ReservedCommand>(&command)) {
      reserved->reply.send(voice_link::OptionalReason{VoiceReason::Unsupported});
    } else if (auto* stop_command = std::get_if<voice_link::StopCommand>(&command)) {
      auto stopping = stop_session(std::move(stop_command->reply));
      co_await std::move(stopping);
    }
  }

  void complete_operation() {
    // Copied out before the reset, because get() points into a cell that pending_ may be the last
    // to own.
    OpOutcome outcome = *pending_->done->get();
    pending_.reset();
    if (auto* reply = std::get_if<voice_link::StartReply>(&outcome)) {
      // A StartReply holds either the SDP answer or a reason. A reason goes to the requester first
      // and then out as a Closed event.
      if (auto* reason = std::get_if<VoiceReason>(reply)) {
        answer_pending(*reason);
        publish_closed(*reason);
        return;
      }
      // The media runs on the client, so there is no session object to hold; this flag alone keeps
      // the bridge active.
      client_media_ = true;
      if (start_reply_) std::exchange(start_reply_, std::nullopt)->send(std::move(*reply));
      return;
    }
    auto& ran = std::get<RunOutcome>(outcome);
    if (!ran) {
      answer_pending(ran.error());
      publish_closed(ran.error());
      return;
    }
    // From here the tick polls levels, and audio controls have a session to go to.
    session_ = std::move(*ran);
    if (run_reply_) std::exchange(run_reply_, std::nullopt)->send(voice_link::OptionalReason{});
  }

  void handle_notification(const jsonrpc::PeerMessage& message) {
    if (message.kind != jsonrpc::PeerMessage::Kind::Notification) return;
    // Handled before the thread id is looked at, since an account change ends voice whatever
    // thread it names. Closed is published even when nothing was active.
    if (message.method == "account/updated") {
      end_everything();
      answer_pending(VoiceReason::ChatgptRequired);
      publish_closed(VoiceReason::ChatgptRequired);
      return;
    }
    const json::string* thread = text_at(message.params, "threadId");
    const bool ours = thread && *thread == p_.thread_id;
    // Cleared before the active() test below, so the flag stays right even if the local media has
    // already been dropped.
    if (ours && message.method == "thread/realtime/closed")
      server_open_->store(false, std::memory_order_release);
    // These two messages matter only while an operation waits for them, and they are consumed
    // here. An SDP that is missing or of unacceptable length is dropped, and a start then keeps
    // waiting until a usable one comes or its limit runs out.
    if (ours && pending_) {
      if (message.method == "thread/realtime/sdp") {
        const json::string* sdp = text_at(message.params, "sdp");
        if (sdp && voice_media::sdp_length_ok(sdp->size()) && handoffs_.answer)
          handoffs_.answer->set(std::string(*sdp));
        return;
      }
      if (message.method == "thread/realtime/started") {
        const json::string* version = text_at(message.params, "version");
        const json::string* session = text_at(message.params, "realtimeSessionId");
        // The version must be the one start_params asks for, and the id must be that of the
        // current attempt; a notice for another session ends this attempt as Unsupported.
        if (version && *version == "v3" && session && *session == expected_session_) {
          if (handoffs_.started) handoffs_.started->set(true);
          return;
        }
        drop_operation();
        answer_pending(VoiceReason::Unsupported);
        publish_closed(VoiceReason::Unsupported);
        return;
      }
    }
    if (!active()) return;
    auto event =
        handle_item_event(p_.thread_id, generation_, sequence_, message.method, message.params);
    if (!event) return;
    // Read before the event is moved away by publish.
    const bool closed = std::holds_alternative<voice_link::event::Closed>(*event);
    publish(std::move(*event));
    // The event just published already says Closed, so no second one is sent. The cleanup still
    // has to answer a Run or Start that was waiting.
    if (closed) {
      end_everything();
      answer_pending(VoiceReason::Protocol);
    }
  }

  // Only a host session can be asked for levels; client media and idle bridges return at once.
  asio::awaitable<void> poll_levels() {
    if (!session_) co_return;
    auto exchanging = voice_media::exchange(session_, json::object{{"type", "inspectAudio"}}, 5);
    auto reply = co_await std::move(exchanging);
    std::optional<VoiceReason> failure;
    if (!reply) {
      failure = reply.error();
    } else {
      const json::value* type_value = reply->if_contains("type");
      const json::string* type = type_value ? type_value->if_string() : nullptr;
      const json::value* state_value = reply->if_contains("state");
      const json::object* state = state_value ? state_value->if_object() : nullptr;
      auto mic = state ? peak(*state, "microphonePeak") : std::nullopt;
      auto speaker = state ? peak(*state, "speakerPeak") : std::nullopt;
      // A reply counts only if it has the right type and both peaks are in range. One bad peak
      // ends the session instead of being shown as zero.
      if (!type || *type != "audioState" || !mic || !speaker) {
        failure = VoiceReason::Protocol;
      } else {
        publish(voice_link::event::Levels{generation_, *mic, *speaker});
      }
    }
    if (failure) {
      session_.reset();
      publish_closed(*failure);
    }
  }

  // Stop: ends the media, asks the app server to stop an open session and waits for its
  // confirmation; an unconfirmed stop ends the bridge.
  asio::awaitable<void> stop_session(voice_link::ReplySender<voice_link::OptionalReason> reply) {
    // The media ends before the app server is asked, so the user's audio does not wait for the
    // network. A Run or Start still in progress is answered with InvalidLease.
    end_everything();
    answer_pending(VoiceReason::InvalidLease);
    // No start request has gone out, or the session is already closed, so there is nothing to wait
    // for and the stop succeeds.
    if (!server_open_->load(std::memory_order_acquire)) {
      publish_closed(std::nullopt);
      reply.send(voice_link::OptionalReason{});
      co_return;
    }
    auto stopping = stop(p_.peer, p_.thread_id);
    const bool stopped = co_await std::move(stopping);
    bool confirmed = false;
    // Counted from the end of the stop request. With its 2 s limit, the worst case is about 5 s in
    // all.
    const auto until = Clock::now() + kDrain;
    // The main loop is suspended in this command, so the route has to be read here. The notice may
    // already be queued from the time of the request, and queued messages are taken before the
    // closed flag is looked at.
    while (!confirmed && Clock::now() < until) {
      if (route_->messages.empty()) {
        if (route_->closed) break;
        auto routed = route_->notifier.wait();
        auto timer = sleep_until(until);
        co_await (std::move(routed) || std::move(timer));
        continue;
      }
      jsonrpc::PeerMessage message = std::move(route_->messages.front());
      route_->messages.pop_front();
      const json::string* thread = text_at(message.params, "threadId");
      // Messages without this thread's id are discarded, not put back for the main loop.
      if (!thread || *thread != p_.thread_id) continue;
      if (message.method == "thread/realtime/closed") {
        const json::string* why = text_at(message.params, "reason");
        // Only a close with the reason "requested" confirms this stop. Any other goes on as an
        // ordinary event below, and the wait continues.
        if (why && *why == "requested") {
          server_open_->store(false, std::memory_order_release);
          confirmed = true;
          // Skips the event handling below, so that Closed is published once, after the loop.
          continue;
        }
      }
      if (auto event = handle_item_event(p_.thread_id, generation_, sequence_, message.method,
                                         message.params))
        publish(std::move(*event));
    }
    // Both are needed: a result for the request and the matching notice. A failed request still
    // goes through the wait above, but cannot succeed.
    if (stopped && confirmed) {
      publish_closed(std::nullopt);
      reply.send(voice_link::OptionalReason{});
      co_return;
    }
    spdlog::warn("codex: realtime stop not confirmed; the voice bridge ends thread={}",
                 p_.thread_id);
    // No Closed event here: setting exit_ leads to exit_bridge, which publishes it and sends a
    // further stop if the server's session is still marked open.
    reply.send(voice_link::OptionalReason{VoiceReason::Protocol});
    exit_ = true;
  }

  asio::awaitable<void> exit_bridge() {
    // Must be read before end_everything, which clears three of the four conditions.
    const bool had = pending_.has_value() || session_ || client_media_ ||
                     server_open_->load(std::memory_order_acquire);
    end_everything();
    answer_pending(VoiceReason::Protocol);
    if (had) {
      auto stopping = stop(p_.peer, p_.thread_id);
      (void)co_await std::move(stopping);
    }
    // Sent even when the bridge was idle, so that listeners learn that it is gone.
    publish_closed(VoiceReason::Protocol);
    p_.link->commands->close();
    // New tasks are shut out first, then the running ones cancelled and given up to 5 s to finish,
    // because ops_ is a member and goes away with the bridge.
    ops_.close();
    ops_.cancel();
    co_await ops_.wait_for(std::chrono::seconds(5));
  }

  BridgeParams p_;
  std::shared_ptr<RouteQueue> route_;
  util::TaskTracker ops_;  // the pending operation and the hosts' supervisors
  asio::any_io_executor executor_;
  // Set by a finished Run; null for client media.
  MediaSessionPtr session_;
  bool client_media_ = false;
  std::optional<PendingOp> pending_;
  // At most one of these two replies is held at a time, since accept allows one operation.
  std::optional<voice_link::ReplySender<voice_link::OptionalReason>> run_reply_;
  std::optional<voice_link::ReplySender<voice_link::StartReply>> start_reply_;
  // Shared with the operation: notifications fill the cells, the operation waits on them.
  Handoffs handoffs_;
  std::string expected_session_;
  // A shared pointer because the operation sets it from its own task, while notifications and a
  // confirmed stop clear it.
  std::shared_ptr<std::atomic<bool>> server_open_ = std::make_shared<std::atomic<bool>>(false);
  // Stamped on events so that listeners can tell one session's from another's; taken from the
  // accepted command.
  std::uint64_t generation_ = 0;
  // Restarts at 0 with each accepted Run or Start.
  std::uint64_t sequence_ = 0;
  bool exit_ = false;
};

asio::awaitable<void> drive_events(BridgeParams params, std::shared_ptr<RouteQueue> route,
                                   jsonrpc::VoiceRouteGuard guard) {
  auto executor = co_await asio::this_coro::executor;
  {
    // The inner scope destroys the bridge before the coroutine's parameters, the guard among them,
    // are released.
    Bridge bridge(std::move(params), std::move(route), executor);
    co_await bridge.run();
  }
  // The guard goes last: the route stays this bridge's until the bridge has ended.
  (void)guard;
}

}  // namespace

void start_voice_router(asio::any_io_executor executor, util::TaskTracker& tasks,
                        BridgeParams params) {
  auto route = std::make_shared<RouteQueue>(executor);
  // The route's callbacks hold weak pointers only, so a peer that keeps the route does not keep
  // the queue or the slot alive after the bridge has ended.
  std::weak_ptr<RouteQueue> weak = route;
  std::weak_ptr<voice_link::MediaSessionSlot> slot = params.link->slot;
  jsonrpc::VoiceRoute voice_route;
  voice_route.lost = std::make_shared<std::atomic<bool>>(false);
  voice_route.try_offer = [weak](const jsonrpc::PeerMessage& message) {
    auto queue = weak.lock();
    // False tells the peer that nobody took the message: the bridge is gone or its route is
    // closed.
    if (!queue || queue->closed) return false;
    queue->messages.push_back(message);
    queue->notifier.notify_all();
    return true;
  };
  // The login changed or realtime messages were lost: the slot is closed for good and its media
  // session cancelled; the bridge wakes to look.
  voice_route.notify = [weak, slot] {
    if (auto s = slot.lock()) voice_link::wake_driver(*s);
    if (auto queue = weak.lock()) queue->notifier.notify_all();
  };
  // The app server's output ended or the peer stopped: the bridge ends as its route closes, and
  // the voice side learns it from the bridge's closing notice, not from the slot.
  voice_route.close = [weak] {
    auto queue = weak.lock();
    if (!queue) return;
    // Only marks the end; messages already queued stay for the bridge to take.
    queue->closed = true;
    queue->notifier.notify_all();
  };
  // Installed before the bridge is spawned, so notifications that arrive in between wait in the
  // queue. It also has to come before params is moved from below.
  auto guard = jsonrpc::install_voice_route(params.peer, std::move(voice_route));
  tasks.spawn(drive_events(std::move(params), std::move(route), std::move(guard)),
              "codex realtime bridge");
}

}  // namespace rovedizi::harness::codex::realtime
